#!/bin/sh
# Whole-process start-up of `tw --help` (output to /dev/null) next to an
# empty program linked only against libcurl. Usage:
#   bench/tw_startup.sh [BUILD_DIR] [RUNS]
# Builds tw-dev-mcp and tw_startup_floor in BUILD_DIR (default: build), runs
# tw-dev-mcp under the name `tw` through a link, and prints both medians.
# Uses hyperfine when installed, otherwise a timing loop in Python.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
runs=${2:-300}
cmake --build "$build" --target tw-dev-mcp tw_startup_floor >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
ln -s "$(cd "$build" && pwd)/src/programs/tw-dev-mcp" "$tmp/tw"
floor="$(cd "$build" && pwd)/bench/tw_startup_floor"

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$tmp/out.json" \
    "$floor" "$tmp/tw --help" >/dev/null
  python3 - "$tmp/out.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']}: median {r['median']*1000:.3f} ms")
PY
else
  python3 - "$runs" "$floor" "$tmp/tw" <<'PY'
import os, statistics, subprocess, sys, time
runs = int(sys.argv[1])
cmds = {"floor (empty program + libcurl)": [sys.argv[2]], "tw --help": [sys.argv[3], "--help"]}
devnull = open(os.devnull, "wb")
res = {k: [] for k in cmds}
for _ in range(20):
    for argv in cmds.values():
        subprocess.run(argv, stdout=devnull, check=True)
for _ in range(runs):  # interleaved, so drift hits both alike
    for name, argv in cmds.items():
        t = time.perf_counter_ns()
        subprocess.run(argv, stdout=devnull, check=True)
        res[name].append((time.perf_counter_ns() - t) / 1e6)
for name, xs in res.items():
    print(f"{name}: median {statistics.median(xs):.3f} ms over {runs} runs")
med = [statistics.median(x) for x in res.values()]
print(f"difference: {med[1] - med[0]:.3f} ms")
PY
fi

# The image code lives in a module loaded by view_image alone: `tw --help`
# must not map libvips. Its stdout is a full pipe, so it stops in its first
# write with every library it loads already mapped.
python3 - "$tmp/tw" <<'PY'
import fcntl, os, subprocess, sys, time
r, w = os.pipe()
flags = fcntl.fcntl(w, fcntl.F_GETFL)
fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)
try:
    while True:
        os.write(w, b"x" * 4096)
except BlockingIOError:
    pass
fcntl.fcntl(w, fcntl.F_SETFL, flags)
p = subprocess.Popen([sys.argv[1], "--help"], stdout=w)
os.close(w)
for _ in range(500):
    with open(f"/proc/{p.pid}/wchan") as f:
        if "pipe" in f.read():
            break
    time.sleep(0.01)
with open(f"/proc/{p.pid}/maps") as f:
    maps = f.read()
while os.read(r, 65536):
    pass
p.wait()
vips = [l.split()[-1] for l in maps.splitlines() if "libvips" in l]
print("tw --help maps libvips: " + ("yes: " + ", ".join(sorted(set(vips))) if vips else "no"))
sys.exit(1 if vips else 0)
PY
