#!/bin/sh
# The built-in rg search next to ripgrep on the same data, same run:
#   bench/dev_mcp/rg_fallback.sh [BUILD_DIR] [RUNS] [TREE] [--baseline OTHER_BUILD_DIR]
# Runs tw-dev-mcp as `rg` with a PATH that holds only its own link (so the
# built-in search runs) and ripgrep under the same rules (`-j1`, one
# thread; `--no-ignore`, as the built-in reads no ignore files;
# `--no-mmap`, as the built-in reads files, and ripgrep maps a lone file
# named, which is slower here from the page faults), interleaved
# after a warm-up, for four searches: a literal (-F), a regular expression,
# a literal with -i, and a pattern found nowhere. They run over TREE
# (default /usr/include) and over a generated 1 GiB file of text lines
# (written in a temporary folder, removed at the end) holding a few planted
# lines. Prints each median, the ratio built-in / ripgrep (aim: at most
# 1.5x) and the built-in's peak memory; with --baseline, the built-in of
# another build tree is timed beside them too.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
runs=${2:-7}
tree=${3:-/usr/include}
baseline=
if [ "${4:-}" = --baseline ]; then baseline=$(cd "${5:?--baseline needs a build directory}" && pwd); fi
command -v rg >/dev/null 2>&1 || { echo "ripgrep is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is not installed" >&2; exit 1; }
cmake --build "$build" --target tw-dev-mcp >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir "$tmp/shim" "$tmp/base"
ln -s "$(cd "$build" && pwd)/src/programs/tw-dev-mcp" "$tmp/shim/rg"
if [ -n "$baseline" ]; then ln -s "$baseline/src/programs/tw-dev-mcp" "$tmp/base/rg"; fi
python3 - "$runs" "$tmp" "$(command -v rg)" "$tree" "$baseline" <<'PY'
import os, random, statistics, subprocess, sys, time
runs, tmp, real, tree, baseline = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

# 1 GiB of lines of words, with "Tarnwick_needle_<n>" planted in 8 lines.
big = os.path.join(tmp, "big.txt")
rnd = random.Random(7)
words = [w for w in open("/usr/share/dict/words").read().split()][:50000] if os.path.exists("/usr/share/dict/words") \
    else ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rnd.randint(2, 12))) for _ in range(5000)]
block = "".join(" ".join(rnd.choice(words) for _ in range(rnd.randint(3, 14))) + "\n" for _ in range(20000)).encode()
with open(big, "wb") as f:
    written, planted = 0, 0
    while written < (1 << 30):
        f.write(block)
        written += len(block)
        if written > planted * (1 << 27):
            f.write(b"a planted line: Tarnwick_needle_%d here\n" % planted)
            planted += 1

def run(argv, env):
    """Wall time in seconds and exit status of one run."""
    t = time.perf_counter()
    r = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t, r.returncode

def peak(argv, env):
    """Peak memory in KiB of one run, as GNU time reports it (a child's own
    rusage from here would count this Python's pages it was forked from)."""
    out = os.path.join(tmp, "peak")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + argv, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return int(open(out).read().split()[-1])

searches = {
    tree: [("literal -F", ["-F", "PTHREAD_MUTEX_INITIALIZER"]),
           ("regex", ["PTHREAD_[A-Z_]+_INITIALIZER"]),
           ("-i literal", ["-i", "pthread_mutex_initializer"]),
           ("no match", ["zq_tarnwick_absent_pattern_zq"])],
    big: [("literal -F", ["-F", "Tarnwick_needle"]),
          ("regex", ["Tarnwick_[a-z]+_[0-9]+"]),
          ("-i literal", ["-i", "tarnwick_NEEDLE"]),
          ("no match", ["zq_tarnwick_absent_pattern_zq"])],
}
where = {tree: tree, big: "generated 1 GiB file"}
print(f"{'data':<22} {'search':<12} {'built-in':>10} {'ripgrep':>10} {'ratio':>7} {'peak':>9}" +
      (f" {'baseline':>10}" if baseline else ""))
for path, rows in searches.items():
    for name, args in rows:
        cmds = {
            "built-in": ([os.path.join(tmp, "shim", "rg")] + args + [path], dict(os.environ, PATH=os.path.join(tmp, "shim"))),
            "ripgrep": ([real, "-j1", "--no-ignore", "--no-mmap"] + args + [path], dict(os.environ)),
        }
        if baseline:
            cmds["baseline"] = ([os.path.join(tmp, "base", "rg")] + args + [path], dict(os.environ, PATH=os.path.join(tmp, "base")))
        res = {k: [] for k in cmds}
        for argv, env in cmds.values():  # warm the page cache
            run(argv, env)
        for _ in range(runs):
            for k, (argv, env) in cmds.items():
                secs, code = run(argv, env)
                expect = 1 if name == "no match" else 0
                # (the baseline may be a build that takes the pattern as fixed text)
                assert code == expect or k == "baseline", f"{k} {args} exited {code}"
                res[k].append(secs)
        top = peak(*cmds["built-in"])
        ours, theirs = statistics.median(res["built-in"]), statistics.median(res["ripgrep"])
        line = f"{where[path]:<22} {name:<12} {ours*1000:>8.1f}ms {theirs*1000:>8.1f}ms {ours/theirs:>6.2f}x {top/1024:>6.1f}MiB"
        if baseline:
            line += f" {statistics.median(res['baseline'])*1000:>8.1f}ms"
        print(line, flush=True)
print(f"(medians over {runs} runs; aim: built-in / ripgrep <= 1.5x)")
PY
