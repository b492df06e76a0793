#!/bin/sh
# tw-dev-mcp under a round of heavy calls:
#   bench/dev_mcp/dev_mcp_loaded.sh [BUILD_DIR]   (TW_DEV_MCP=path: that binary instead)
# 1. 16 view_image calls of an 8192x8192 PNG in one write; while they run, a
#    ping alone, then a 40 KiB str_replace line followed at once by a ping and
#    a cancel of that call, and a cancel of the last image call. Prints each
#    ping's wait for its answer and what the cancelled calls answered.
# 2. Peak resident size of one such view_image call and of 16 at once, under
#    taskset on CPUs 0-7 and on CPUs 4-5.
# 3. 16 read_file calls of a 10 MiB file in one write, then pings every
#    50 ms while they run: each ping's wait for its answer.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
PYTHONPATH="$here" python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" <<'PY'
import json, os, re, statistics, struct, subprocess, sys, tempfile, threading, time, zlib
prog = sys.argv[1]
from dev_mcp_common import init, png, call
def ping(i): return '{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i
def cancel(i): return '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":%d}}\n' % i

class Server:
    def __init__(self, tmp, cpus=None):
        argv = (["taskset", "-c", cpus] if cpus else []) + ["/usr/bin/time", "-v", prog]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  cwd=tmp, env=dict(os.environ, TMPDIR=tmp))
        self.seen, self.err = {}, []
        self.lock = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        self.err_thread = threading.Thread(target=lambda: self.err.append(self.p.stderr.read()), daemon=True)
        self.err_thread.start()
        self.send(init); self.wait(0)
    def read(self):
        for raw in self.p.stdout:
            # A large answer is not parsed: its id leads the line (keys are
            # sorted), and this reader must keep up with the server.
            if len(raw) > 65536:
                m = {"id": int(re.match(rb'\{"id":(\d+)', raw).group(1)), "result": {"content": [{"text": ""}]}}
            else:
                m = json.loads(raw)
            with self.lock:
                self.seen[m.get("id")] = (time.perf_counter(), m)
                self.lock.notify_all()
    def send(self, text):
        self.p.stdin.write(text.encode()); self.p.stdin.flush()
        return time.perf_counter()
    def wait(self, i, limit=600):
        with self.lock:
            self.lock.wait_for(lambda: i in self.seen, timeout=limit)
            return self.seen.get(i)
    def close(self):
        self.p.stdin.close(); self.p.wait(); self.err_thread.join()
        for l in b"".join(self.err).decode(errors="replace").splitlines():
            if "Maximum resident" in l: return int(l.split(":")[1]) * 1024
        return 0

def text_of(m):
    if "error" in m: return "error " + m["error"]["message"][:60]
    return m["result"]["content"][0]["text"][:60]

with tempfile.TemporaryDirectory() as tmp:
    png(os.path.join(tmp, "big.png"), 8192, 8192)
    images = "".join(call(i, "view_image", {"source": "big.png"}) for i in range(1, 17))

    # 1. Pings and cancellations beside 16 decodes.
    with open(os.path.join(tmp, "edit.txt"), "w") as f: f.write("a" * 20000 + "\n")
    s = Server(tmp)
    start = s.send(images)
    time.sleep(0.3)
    t = s.send(ping(40)); alone = s.wait(40)[0] - t
    long_line = call(50, "str_replace", {"path": "edit.txt", "old_str": "a" * 20000, "new_str": "b" * 20000})
    t = s.send(long_line + ping(51) + cancel(50) + cancel(16))
    after_long = s.wait(51)[0] - t
    answers = {i: s.wait(i) for i in (50, 16)}
    for i in range(1, 17): s.wait(i)
    took = time.perf_counter() - start
    s.close()
    print(f"16 view_image calls of an 8192x8192 PNG ({os.path.getsize(os.path.join(tmp, 'big.png'))} bytes), "
          f"all answered after {took:.1f} s:")
    print(f"  ping alone answered after {alone * 1000:.0f} ms; ping after a {len(long_line)} byte line "
          f"answered after {after_long * 1000:.0f} ms")
    print(f"  the long str_replace, cancelled: {text_of(answers[50][1])!r}; image call 16, cancelled: "
          f"{text_of(answers[16][1])!r}", flush=True)

    # 2. Peak memory.
    for cpus in ("0-7", "4-5"):
        peaks = {}
        for n in (1, 16):
            s = Server(tmp, cpus)
            s.send("".join(call(i, "view_image", {"source": "big.png"}) for i in range(1, n + 1)))
            for i in range(1, n + 1): s.wait(i)
            peaks[n] = s.close()
        print(f"taskset -c {cpus}: peak of one view_image {peaks[1] / 1e6:.0f} MB, of 16 at once "
              f"{peaks[16] / 1e6:.0f} MB ({peaks[16] / peaks[1]:.1f}x)", flush=True)

    # 3. Pings beside 16 read_file calls of 10 MiB.
    with open(os.path.join(tmp, "big.txt"), "w") as f:
        line = "a line of text in a large file, read whole %08d\n"
        f.write("".join(line % i for i in range(10 * 1024 * 1024 // len(line % 0))))
    s = Server(tmp)
    s.send("".join(call(i, "read_file", {"path": "big.txt", "limit": 10**9}) for i in range(1, 17)))
    waits, k = [], 100
    while any(i not in s.seen for i in range(1, 17)) and k < 400:
        t = s.send(ping(k)); waits.append(s.wait(k)[0] - t); k += 1
        time.sleep(0.05)
    s.close()
    print(f"16 read_file calls of 10 MiB: {len(waits)} pings meanwhile, wait median "
          f"{statistics.median(waits) * 1000:.0f} ms, max {max(waits) * 1000:.0f} ms", flush=True)
PY
