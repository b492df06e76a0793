#!/bin/sh
# The built-in rg search next to ripgrep on the same tree, same run:
#   bench/rg_fallback.sh [BUILD_DIR] [RUNS] [TREE]
# Runs tw-dev-mcp as `rg` with a PATH that holds only its own link (so the
# built-in search runs) and `rg -j1 -F` (one thread, fixed text), both for a
# pattern found nowhere in TREE (default /usr/include), interleaved after a
# warm-up, and prints both medians and their ratio (aim: at most 3x).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
runs=${2:-7}
tree=${3:-/usr/include}
command -v rg >/dev/null 2>&1 || { echo "ripgrep is not installed" >&2; exit 1; }
cmake --build "$build" --target tw-dev-mcp >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
ln -s "$(cd "$build" && pwd)/src/programs/tw-dev-mcp" "$tmp/rg"
python3 - "$runs" "$tmp" "$(command -v rg)" "$tree" <<'PY'
import os, statistics, subprocess, sys, time
runs, shim, real, tree = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
pattern = "zq_tarnwick_absent_pattern_zq"
cmds = {
    "fallback": ([os.path.join(shim, "rg"), pattern, tree], dict(os.environ, PATH=shim)),
    "rg -j1 -F": ([real, "-j1", "-F", pattern, tree], dict(os.environ)),
}
res = {k: [] for k in cmds}
for argv, env in cmds.values():  # warm the page cache
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL)
for _ in range(runs):
    for name, (argv, env) in cmds.items():
        t = time.perf_counter()
        r = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL)
        res[name].append(time.perf_counter() - t)
        assert r.returncode == 1, f"{name} exited {r.returncode}"
for name, xs in res.items():
    print(f"{name}: median {statistics.median(xs)*1000:.1f} ms over {runs} runs")
ratio = statistics.median(res["fallback"]) / statistics.median(res["rg -j1 -F"])
print(f"ratio fallback / rg: {ratio:.2f}x (aim <= 3x)")
PY
