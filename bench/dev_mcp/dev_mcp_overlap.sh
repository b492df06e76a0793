#!/bin/sh
# Overlapping str_replace calls on one file, sent as raw JSON-RPC lines (all
# of a run's calls in one write), as a model's round of parallel calls
# arrives:
#   bench/dev_mcp/dev_mcp_overlap.sh [BUILD_DIR] [RUNS] [FILE_BYTES]   (TW_DEV_MCP=path: that binary instead)
# Cases: 2, 4 and 10 calls each replacing its own unique string, each
# replacing every occurrence of its own token (replace_all), and distinct
# strings on a file with a second hard link. Prints, per case, the runs in
# which an edit answered as made is missing from the file, the edits lost
# of those answered, and torn files (a line that is neither its old nor its
# new text).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
runs=${2:-100}
size=${3:-2000000}
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "$runs" "$size" <<'PY'
import json, os, subprocess, sys, tempfile
prog, runs, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
init = ('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        '"capabilities":{},"clientInfo":{"name":"b","version":"1"}}}\n'
        '{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

def body(n, copies):
    # Filler lines, then each call's token on lines of its own (spread
    # through the file).
    filler = "the quick brown fox jumps over the lazy dog %07d\n"
    lines = [filler % i for i in range(max(1, size // len(filler % 0)))]
    step = max(1, len(lines) // (n * copies + 1))
    at = step
    for c in range(copies):
        for i in range(n):
            lines.insert(at, "token_%02d_old here\n" % i)
            at += step
    return "".join(lines)

def case(n, mode):
    copies = 3 if mode == "replace_all" else 1
    text = body(n, copies)
    lost_runs = lost = answered = torn = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "f.txt")
        p = subprocess.Popen([prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             cwd=tmp, env=dict(os.environ, TMPDIR=tmp))
        p.stdin.write(init.encode()); p.stdin.flush()
        json.loads(p.stdout.readline())
        next_id = 1
        for r in range(runs):
            for name in ("f.txt", "other.txt"):
                try: os.unlink(os.path.join(tmp, name))
                except FileNotFoundError: pass
            with open(path, "w") as f: f.write(text)
            if mode == "hardlink": os.link(path, os.path.join(tmp, "other.txt"))
            ids = {}
            out = []
            for i in range(n):
                args = {"path": "f.txt", "old_str": "token_%02d_old" % i, "new_str": "token_%02d_new" % i}
                if mode == "replace_all": args["replace_all"] = True
                ids[next_id] = i
                out.append(json.dumps({"jsonrpc": "2.0", "id": next_id, "method": "tools/call",
                                       "params": {"name": "str_replace", "arguments": args}}))
                next_id += 1
            p.stdin.write(("\n".join(out) + "\n").encode()); p.stdin.flush()
            ok = set()
            for _ in range(n):
                m = json.loads(p.stdout.readline())
                res = m.get("result")
                if res and not res.get("isError"): ok.add(ids[m["id"]])
            with open(path) as f: final = f.read()
            missing = [i for i in ok if ("token_%02d_new" % i) not in final or ("token_%02d_old" % i) in final]
            answered += len(ok)
            lost += len(missing)
            lost_runs += 1 if missing else 0
            good = set(text.splitlines()) | {"token_%02d_new here" % i for i in range(n)}
            if any(l not in good for l in final.splitlines()): torn += 1
        p.stdin.close(); p.wait()
    print(f"{n:2d} calls, {mode:11s}: runs with a lost edit {lost_runs}/{runs}; edits lost {lost} of {answered} "
          f"answered as made; torn files {torn}/{runs}", flush=True)

for mode in ("distinct", "replace_all", "hardlink"):
    for n in (2, 4, 10):
        case(n, mode)
PY
