#!/bin/sh
# str_replace on a 10 MB file ended by SIGKILL or SIGTERM at a random moment
# of the call, with read_file calls on the same file meanwhile:
#   bench/dev_mcp/dev_mcp_kill_write.sh [BUILD_DIR] [RUNS] [MEGABYTES]   (TW_DEV_MCP=path: that binary instead)
# Cases: a file with one name and one with a second hard link, each under
# both signals and unkilled (where every read answers). The call replaces every line's text, so a mix of old and
# new is seen in any line. Prints, per case, the runs whose file (either
# name) is a mix, the reads that answered a mix, the runs in which the
# edit landed, and the runs that left a temporary file in the folder.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
runs=${2:-40}
mb=${3:-10}
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "$runs" "$mb" <<'PY'
import json, os, random, signal, subprocess, sys, tempfile, threading, time
prog, runs, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
init = ('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        '"capabilities":{},"clientInfo":{"name":"b","version":"1"}}}\n'
        '{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
line = "old text of a line that the edit replaces %08d\n"
count = mb * 1000 * 1000 // len(line % 0)
old_text = "".join(line % i for i in range(count))
new_text = old_text.replace("old text", "new text")
rng = random.Random(62)

def call(i, name, args):
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": name, "arguments": args}}) + "\n"

def kind(text):
    has_old, has_new = "old text" in text, "new text" in text
    return "mix" if has_old and has_new else "old" if has_old else "new" if has_new else "none"

def one(tmp, linked, sig, delay):
    for n in os.listdir(tmp): os.unlink(os.path.join(tmp, n))
    path = os.path.join(tmp, "f.txt")
    with open(path, "w") as f: f.write(old_text)
    if linked: os.link(path, os.path.join(tmp, "g.txt"))
    p = subprocess.Popen([prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         cwd=tmp, env=dict(os.environ, TMPDIR=tmp + "-session"))
    p.stdin.write(init.encode()); p.stdin.flush()
    json.loads(p.stdout.readline())
    reads = []
    answered = set()
    def reader():
        for raw in p.stdout:  # drained to the end, so the server never waits on the pipe
            try:
                m = json.loads(raw)
                answered.add(m.get("id"))
                if isinstance(m.get("id"), int) and m["id"] >= 100 and "result" in m:
                    body = m["result"]["content"][0]["text"]
                    reads.append(kind(body.split("\n", 1)[1] if "\n" in body else body))
            except (ValueError, KeyError, IndexError, TypeError):
                pass
    t = threading.Thread(target=reader); t.start()
    start = time.perf_counter()
    p.stdin.write((call(1, "str_replace", {"path": "f.txt", "old_str": "old text", "new_str": "new text",
                                           "replace_all": True}) +
                   "".join(call(100 + k, "read_file", {"path": "f.txt", "limit": 10**9}) for k in range(3))).encode())
    p.stdin.flush()
    k = 3
    while time.perf_counter() - start < delay:
        time.sleep(0.005)
        if k < 12:
            try:
                p.stdin.write(call(100 + k, "read_file", {"path": "f.txt", "limit": 10**9}).encode()); p.stdin.flush()
            except BrokenPipeError:
                break
            k += 1
    if sig is None:
        # Not killed: every read answers, and the edit lands.
        deadline = time.perf_counter() + 120
        while len(answered) < k + 1 and time.perf_counter() < deadline: time.sleep(0.01)
        p.stdin.close()
    else:
        p.send_signal(sig)
    p.wait(timeout=60)
    t.join(timeout=60)
    try: p.stdin.close()
    except BrokenPipeError: pass
    states = []
    for name in (["f.txt", "g.txt"] if linked else ["f.txt"]):
        with open(os.path.join(tmp, name)) as f: states.append(kind(f.read()))
    temps = [n for n in os.listdir(tmp) if n.startswith(".tmp")]
    return states, reads, temps

with tempfile.TemporaryDirectory() as base:
    tmp = os.path.join(base, "w"); os.mkdir(tmp); os.mkdir(tmp + "-session")
    # How long the call takes unkilled: the random moments spread over it.
    p = subprocess.Popen([prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=tmp,
                         env=dict(os.environ, TMPDIR=tmp + "-session"))
    with open(os.path.join(tmp, "f.txt"), "w") as f: f.write(old_text)
    p.stdin.write(init.encode()); p.stdin.flush(); p.stdout.readline()
    t0 = time.perf_counter()
    p.stdin.write(call(1, "str_replace", {"path": "f.txt", "old_str": "old text", "new_str": "new text",
                                          "replace_all": True}).encode()); p.stdin.flush()
    p.stdout.readline()
    took = time.perf_counter() - t0
    p.stdin.close(); p.wait()
    print(f"{mb} MB file ({count} lines), one str_replace unkilled: {took * 1000:.0f} ms", flush=True)
    for linked in (False, True):
        for sig in (None, signal.SIGKILL, signal.SIGTERM):
            torn_files = torn_reads = landed = left = nreads = 0
            for r in range(runs):
                states, reads, temps = one(tmp, linked, sig, rng.uniform(0, took * 1.3))
                torn_files += 1 if "mix" in states else 0
                torn_reads += reads.count("mix"); nreads += len(reads)
                landed += 1 if states[0] == "new" else 0
                left += 1 if temps else 0
            print(f"{'hard-linked' if linked else 'one name':11s} {sig.name if sig else 'no kill':7s}: mixed files {torn_files}/{runs}, "
                  f"mixed reads {torn_reads}/{nreads}, edit landed {landed}/{runs}, "
                  f"temporary file left {left}/{runs}", flush=True)
PY
