#!/bin/sh
# Start-up of the names agents and git run many times, each beside its peer
# in one interleaved run (medians and ratios), for this build and, with
# --baseline, another build tree side by side:
#   rg (passing through to ripgrep) on a 2-file folder beside ripgrep;
#   tree on 500 entries beside Debian's tree;
#   git verify-commit of a Nostr-signed commit beside an ssh-signed one, and
#   git-sign-nostr --verify beside ssh-keygen -Y verify;
#   tw --help beside an empty program linked against libcurl;
#   read_file of a whole 10 MB file (window after window) in a running
#   server beside cat -n, and a one-line str_replace in that file beside
#   sed -i.
# Then a whole `tw messages send` (no mention, no file) against
# tw-fake-relay beside `tw --help`, and a check that `tw --help` maps no
# libvips. Usage:
#   bench/tw/tw_startup.sh [BUILD_DIR] [RUNS] [--baseline OTHER_BUILD_DIR]
# The tw --help rows show the median minor page faults of both sides too.
# Needs ripgrep, tree, git, ssh-keygen and python3. Run it on a machine as
# quiet as you can: every row is a ratio of two medians of the same run.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
runs=${2:-300}
baseline=
if [ "${3:-}" = --baseline ]; then baseline=$(cd "${4:?--baseline needs a build directory}" && pwd); fi
tools="rg tree git ssh-keygen python3"
[ -n "${TW_STARTUP_ONLY:-}" ] && tools=python3
for tool in $tools; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 1; }
done
# TW_STARTUP_ONLY=text times only the rows whose name holds the text (the
# git rows, which need tw-harness, only when it names them).
case "${TW_STARTUP_ONLY:-git}" in
  *git*) cmake --build "$build" --target tw-dev-mcp tw-harness tw_startup_floor tw-fake-relay >/dev/null ;;
  *) cmake --build "$build" --target tw-dev-mcp tw_startup_floor tw-fake-relay >/dev/null ;;
esac
. "$here/../scratch.sh"
# As the README links it (and the server's PATH shim).
ln -s "$(cd "$build" && pwd)/src/programs/tw-dev-mcp-full" "$tmp/tw"
floor="$(cd "$build" && pwd)/bench/tw_startup_floor"

mkdir "$tmp/rows"
python3 "$here/tw_startup.py" "$runs" "$tmp/rows" "$floor" "$(cd "$build" && pwd)" ${baseline:+"$baseline"}

# The relay, with the channel's records: the send reads them first.
start_fake_relay "$(cd "$build" && pwd)/tests/support/tw-fake-relay"
channel=8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7
TW_PRIVATE_KEY=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
TW_SERVER_URL="http://127.0.0.1:$port"
export TW_PRIVATE_KEY TW_SERVER_URL
owner=$(printf '%064d' 1)
python3 - "$TW_SERVER_URL" "$channel" "$owner" <<'PY'
import json, sys, urllib.request
url, channel, owner = sys.argv[1:]
records = [{"id": f"{kind:064x}", "pubkey": owner, "created_at": 1, "kind": kind, "tags": [["d", channel]],
            "content": "", "sig": "0" * 128} for kind in (39000, 39002)]
urllib.request.urlopen(urllib.request.Request(url + "/_admin/seed", data=json.dumps(records).encode(), method="POST"))
PY

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$tmp/out.json" \
    "$floor" "$tmp/tw --help" "$tmp/tw messages send --channel $channel --content hello" >/dev/null
  python3 - "$tmp/out.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for r in results:
    print(f"{r['command']}: median {r['median']*1000:.3f} ms")
print(f"tw messages send / tw --help: {results[2]['median'] / results[1]['median']:.2f}x")
PY
else
  python3 - "$runs" "$floor" "$tmp/tw" "$channel" <<'PY'
import os, statistics, subprocess, sys, time
runs = int(sys.argv[1])
cmds = {"floor (empty program + libcurl)": [sys.argv[2]], "tw --help": [sys.argv[3], "--help"],
        "tw messages send": [sys.argv[3], "messages", "send", "--channel", sys.argv[4], "--content", "hello"]}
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
print(f"tw --help - floor: {med[1] - med[0]:.3f} ms")
print(f"tw messages send / tw --help: {med[2] / med[1]:.2f}x")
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
