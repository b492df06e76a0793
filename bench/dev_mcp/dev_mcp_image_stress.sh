#!/bin/sh
# Many view_image calls of damaged images, with cancels in between, beside
# load:
#   bench/dev_mcp/dev_mcp_image_stress.sh [BUILD_DIR] [BASELINE_BINARY]
# (TW_DEV_MCP=path: that binary instead of BUILD_DIR's; CALLS=n: view_image
# calls, 2000 by default; BUSY=0: no busy loops beside.)
# On `taskset -c 0,1`, beside one busy loop per CPU: CALLS view_image calls
# of damaged PNG, JPEG, WebP and GIF files that have to be decoded (max_dim
# 64), eight in flight, every fifth one cancelled right after it was sent,
# and a read_file between them. Prints, for each binary, whether the server
# stayed the same process, how many calls were answered and how (image,
# error, cancelled), and its resident size after the opening, after the
# first call, 5 s after the last call, and the most seen between.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
PYTHONPATH="$here" python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "${2:-}" "${CALLS:-2000}" "${BUSY:-1}" <<'PY'
import base64, json, os, random, struct, subprocess, sys, tempfile, time, zlib
prog, baseline, calls, busy = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
from dev_mcp_common import Server, png, call, init


class Answers(Server):
    """The server, each answer taken as "image", "cancelled" or the error's
    text up to its first colon."""

    def read(self):
        for raw in self.p.stdout:
            m = json.loads(raw)
            i = m.get("id")
            if "error" in m:
                text = m["error"]["message"].split(":")[0]
            else:
                content = m.get("result", {}).get("content", [])
                text = "image" if len(content) > 1 else content[0]["text"] if content else ""
            with self.lock:
                self.seen[i], self.text[i] = time.perf_counter(), text
                self.lock.notify_all()


def cancel(i):
    return json.dumps({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": i}}) + "\n"


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024


def damaged(tmp, binary):
    """Files whose headers read well and whose data is broken."""
    rng = random.Random(5)
    out = []
    png(os.path.join(tmp, "ok.png"), 200, 200)
    data = bytearray(open(os.path.join(tmp, "ok.png"), "rb").read())
    for k in range(4):
        bad = bytearray(data)
        for _ in range(40):
            bad[rng.randrange(60, len(bad) - 20)] = rng.randrange(256)
        out.append(("png", bytes(bad)))
    # A JPEG from the server itself (the PNG re-encoded), broken past its headers.
    p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=tmp,
                         env=dict(os.environ, TMPDIR=tmp))
    p.stdin.write((init + call(1, "view_image", {"source": "ok.png", "max_dim": 150})).encode())
    p.stdin.flush()
    jpeg = None
    for line in p.stdout:
        m = json.loads(line)
        if m.get("id") == 1:
            jpeg = bytearray(base64.b64decode(m["result"]["content"][1]["data"]))
            break
    p.stdin.close()
    p.wait()
    sos = jpeg.index(b"\xff\xda")
    for k in range(4):
        bad = bytearray(jpeg)
        for _ in range(30):
            bad[rng.randrange(sos + 20, len(bad) - 2)] = rng.randrange(256)
        out.append(("jpeg", bytes(bad)))
    for k in range(4):
        # A lossless WebP header for 200 x 200, then noise.
        bits = (199) | (199 << 14)
        body = b"\x2f" + struct.pack("<I", bits) + bytes(rng.randrange(256) for _ in range(3000))
        chunk = b"VP8L" + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")
        out.append(("webp", b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk))
    for k in range(4):
        # A GIF screen and frame of 200 x 200 and broken LZW data.
        head = b"GIF89a" + struct.pack("<HH", 200, 200) + b"\x80\0\0" + bytes(6)
        frame = b"," + struct.pack("<HHHH", 0, 0, 200, 200) + b"\0\x07"
        blocks = b"".join(bytes([255]) + bytes(rng.randrange(256) for _ in range(255)) for _ in range(8))
        out.append(("gif", head + frame + blocks + b"\0;"))
    names = []
    for i, (kind, bytes_) in enumerate(out):
        name = f"bad{i}.{kind}"
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(bytes_)
        names.append(name)
    return names


def burners(n):
    return [subprocess.Popen(["taskset", "-c", "0,1", "sh", "-c", "while :; do :; done"]) for _ in range(n)]


def measure(binary, tmp, names):
    hogs = burners(2) if busy else []
    try:
        s = Answers(binary, tmp, "0,1")
        pid = s.p.pid
        opened = rss(pid)
        with open(os.path.join(tmp, "small.txt"), "w") as f:
            f.write("a line\n" * 20)
        s.send(call(1, "view_image", {"source": names[0], "max_dim": 64}))
        s.wait(1)
        first = rss(pid)
        peak = first
        rng = random.Random(11)
        next_id, inflight, cancelled = 10, [], set()
        sent = 0
        while sent < calls or inflight:
            while sent < calls and len(inflight) < 8:
                i = next_id
                next_id += 2
                s.send(call(i, "view_image", {"source": rng.choice(names), "max_dim": 64}) +
                       call(i + 1, "read_file", {"path": "small.txt"}))
                if sent % 5 == 4:
                    s.send(cancel(i))
                    cancelled.add(i)
                inflight.append(i)
                sent += 1
            i = inflight.pop(0)
            if s.wait(i, 120) is None or s.wait(i + 1, 120) is None:
                print(f"call {i} not answered within 120 s")
                break
            if sent % 100 == 0:
                peak = max(peak, rss(pid))
        last = time.perf_counter()
        time.sleep(5)
        after = rss(pid)
        alive = s.p.poll() is None
        answered = sum(1 for i in range(10, next_id, 2) if i in s.seen)
        kinds = {}
        for i in range(10, next_id, 2):
            k = s.text.get(i, "(none)")
            kinds[k] = kinds.get(k, 0) + 1
        same = s.p.pid == pid and alive
        s.close()
        return same, answered, kinds, opened, first, after, peak
    finally:
        for h in hogs:
            h.kill()
            h.wait()


with tempfile.TemporaryDirectory() as tmp:
    names = damaged(tmp, prog)
    binaries = [("this", prog)] + ([("baseline", baseline)] if baseline else [])
    print(f"{calls} view_image calls of {len(names)} damaged PNG/JPEG/WebP/GIF files (max_dim 64), eight in flight, "
          f"every fifth cancelled, a read_file beside each, cpus 0,1{' beside two busy loops' if busy else ''}:")
    for label, binary in binaries:
        t0 = time.perf_counter()
        same, answered, kinds, opened, first, after, peak = measure(binary, tmp, names)
        took = time.perf_counter() - t0
        print(f"{label:9} same process: {'yes' if same else 'NO'}; answered {answered}/{calls} in {took:.0f} s:")
        for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]):
            print(f"{'':9} {v:5} {k}")
        print(f"{'':9} resident: {opened:.0f} MB opened, {first:.0f} MB after the first call, {peak:.0f} MB at most "
              f"seen, {after:.0f} MB 5 s after the last call ({after - opened:+.0f} MB)", flush=True)
    left = [n for n in os.listdir(tmp) if n.startswith("tw-dev-mcp-") or n.startswith("vips-")]
    print(f"left in TMPDIR: {len(left)} {' '.join(left[:5])}")
PY
