#!/bin/sh
# Peak memory of tw-dev-mcp on one huge message line of tiny values, and
# whether the server still answers a ping after it:
#   bench/dev_mcp/dev_mcp_big_line.sh [BUILD_DIR] [MEGABYTES]   (TW_DEV_MCP=path: that binary instead)
# Cases: a tools/call whose arguments carry [[],[],...] (MEGABYTES of it),
# a todo call of ["a"] items of that size, a line nested too deep, and a
# line one byte over the 64 MiB limit. Prints, per case, the peak resident
# size (VmHWM, /usr/bin/time -v) above an idle session's, its ratio to the
# line's size, the answer to the call and whether the ping after it was
# answered.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
mb=${2:-63}
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "$mb" <<'PY'
import json, os, subprocess, sys, tempfile, threading
prog, mb = sys.argv[1], int(sys.argv[2])
size = mb * 1000 * 1000
init = ('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        '"capabilities":{},"clientInfo":{"name":"b","version":"1"}}}\n'
        '{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
ping = '{"jsonrpc":"2.0","id":2,"method":"ping"}\n'

def call(args_prefix, item, suffix, target):
    n = max(1, (target - len(args_prefix) - len(suffix)) // (len(item) + 1))
    return args_prefix + ",".join([item] * n) + suffix

def run(line):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        p = subprocess.Popen(["/usr/bin/time", "-v", prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
        answers = {}
        def reader():
            for raw in p.stdout:
                try:
                    m = json.loads(raw)
                except ValueError:
                    continue
                answers[m.get("id")] = m
                # The idle session sends no call: its ping's answer ends it.
                if 2 in answers and (not line or 1 in answers or None in answers):
                    break
        t = threading.Thread(target=reader)
        t.start()
        err_chunks = []
        e = threading.Thread(target=lambda: err_chunks.append(p.stderr.read()))
        e.start()
        try:
            p.stdin.write(init.encode())
            if line:
                p.stdin.write(line.encode() + b"\n")
            p.stdin.write(ping.encode())
            p.stdin.flush()
        except BrokenPipeError:
            pass
        t.join(timeout=300)
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        p.wait(timeout=120)
        e.join()
        err = b"".join(err_chunks)
        rss = 0
        for l in err.decode(errors="replace").splitlines():
            if "Maximum resident set size" in l:
                rss = int(l.split(":")[1]) * 1024
        tail = [l for l in err.decode(errors="replace").splitlines() if "Error" in l or "failed" in l]
        return rss, answers, p.returncode, tail

idle, _, _, _ = run("")
print(f"idle session: {idle / 1e6:.1f} MB")
cases = {
    "tools/call [[],[],...]": call('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"shell",'
                                   '"arguments":{"command":"true","pad":[', "[]", "]}}}", size),
    "todo [\"a\"] items": call('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"todo",'
                               '"arguments":{"todos":[', '["a"]', "]}}}", size),
    "too deep": '{"jsonrpc":"2.0","id":1,"method":"ping","params":' + "[" * 100000 + "]" * 100000 + "}",
    "over 64 MiB": '{"jsonrpc":"2.0","id":1,"method":"ping","params":"' + "a" * (64 * 1024 * 1024) + '"}',
}
for name, line in cases.items():
    rss, answers, rc, tail = run(line)
    over = max(0, rss - idle)
    one = answers.get(1) or answers.get(None)
    what = (one.get("error") or one.get("result", {}).get("content", [{}])[0].get("text", "")) if one else "no answer"
    print(f"{name}: line {len(line) / 1e6:.1f} MB, peak {rss / 1e6:.1f} MB, above idle {over / 1e6:.1f} MB "
          f"({over / len(line):.1f}x the line); call: {str(what)[:100]}; ping answered: {2 in answers}; "
          f"exit {rc} {' '.join(tail)[:120]}")
PY
