#!/bin/sh
# view_image on crafted progressive JPEGs (8000 x 8000, greyscale): one of
# 704 scans, one of 32 (the most the tool decodes) and one of 10 (as
# ordinary progressive files have). Prints, per file, the
# time to the call's answer, the answer, the peak resident size, and how
# long a ping sent 0.2 s after the call waited for its answer:
#   bench/dev_mcp/dev_mcp_jpeg_scans.sh [BUILD_DIR] [SIZE]   (TW_DEV_MCP=path: that binary instead)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
size=${2:-8000}
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
cc -O2 -o "$tmp/jpeg_scans" "$here/jpeg_scans.c" -ljpeg
"$tmp/jpeg_scans" "$tmp/many.jpg" many "$size"
"$tmp/jpeg_scans" "$tmp/s32.jpg" 32 "$size"
"$tmp/jpeg_scans" "$tmp/s10.jpg" 10 "$size"
python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "$tmp" <<'PY'
import json, os, subprocess, sys, threading, time
prog, tmp = sys.argv[1], sys.argv[2]
init = ('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        '"capabilities":{},"clientInfo":{"name":"b","version":"1"}}}\n'
        '{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
for name in ("many.jpg", "s32.jpg", "s10.jpg"):
    p = subprocess.Popen(["/usr/bin/time", "-v", prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=tmp, env=dict(os.environ, TMPDIR=tmp))
    seen = {}
    def reader():
        for raw in p.stdout:
            m = json.loads(raw)
            seen[m.get("id")] = (time.perf_counter(), m)
            if 1 in seen and 2 in seen:
                break
    t = threading.Thread(target=reader)
    t.start()
    p.stdin.write(init.encode())
    p.stdin.flush()
    deadline = time.perf_counter() + 30
    while 0 not in seen and time.perf_counter() < deadline and p.poll() is None:
        time.sleep(0.01)
    call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "view_image", "arguments": {"source": name}}}
    start = time.perf_counter()
    p.stdin.write((json.dumps(call) + "\n").encode())
    p.stdin.flush()
    time.sleep(0.2)
    pinged = time.perf_counter()
    p.stdin.write(b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n')
    p.stdin.flush()
    t.join(timeout=600)
    p.stdin.close()
    err = p.stderr.read().decode(errors="replace")
    p.wait()
    rss = next((int(l.split(":")[1]) * 1024 for l in err.splitlines() if "Maximum resident" in l), 0)
    done, answer = seen.get(1, (None, {}))
    ping_at = seen.get(2, (None, None))[0]
    text = answer.get("error", {}).get("message") if "error" in answer else \
        answer.get("result", {}).get("content", [{}])[0].get("text")
    print(f"{name} ({os.path.getsize(os.path.join(tmp, name))} bytes): answered after "
          f"{(done - start) if done else float('nan'):.2f} s: {text}; peak {rss / 1e6:.0f} MB; "
          f"ping answered after {(ping_at - pinged) if ping_at else float('nan'):.3f} s")
PY
