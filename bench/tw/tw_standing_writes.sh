#!/bin/sh
# What a standing write costs against a read: 50 sequential whole `tw`
# processes each of `mem set`, `users set-profile` and `mem get` (the read)
# against tw-fake-relay, for one or more `tw` programs side by side (for
# example this build and a baseline's). A standing write waits for the end
# of the second it was sent in (and a margin) before reading back which
# version the relay keeps, so it costs about a second more than a read.
# Usage:
#   bench/tw/tw_standing_writes.sh RELAY_PROGRAM TW_PROGRAM [TW_PROGRAM ...] [--calls N]
# RELAY_PROGRAM: build/tests/support/tw-fake-relay; TW_PROGRAM: a `tw`
# (build/tests/tw_cli/tw_cli_test_tw, or a link named tw to tw-dev-mcp-full).
#
# Measured on the 8-core workplace machine beside other builds (load 20),
# 50 calls each (seconds in all, mean per call):
#   before (main at 2ba7827): mem set 50.0 (1.00), set-profile 5.7 (0.11),
#     mem get 6.6 (0.13)
#   after: mem set 51.0 (1.02), set-profile 50.0 (1.00), mem get 5.6 (0.11)
# Calls in a row line up on the clock: each ends 0.3 s into a second, so the
# next one's wait is the rest of that second.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 RELAY_PROGRAM TW_PROGRAM [TW_PROGRAM ...] [--calls N]" >&2; exit 2; }
relay=$1
shift
calls=50
programs=
while [ $# -gt 0 ]; do
  case $1 in
    --calls) calls=${2:?--calls needs a number}; shift 2 ;;
    *) programs="$programs $1"; shift ;;
  esac
done
command -v python3 >/dev/null 2>&1 || { echo "python3 is not installed" >&2; exit 1; }
. "$(dirname "$0")/../scratch.sh"

start_fake_relay "$relay"
TW_SERVER_URL="http://127.0.0.1:$port"
export TW_SERVER_URL
# The owner the memory is kept for: the key of secret 1.
owner=79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798

python3 - "$calls" "$owner" $programs <<'PY'
import os, secrets, subprocess, sys, time
calls, owner, programs = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
def run(tw, args):
    r = subprocess.run([tw] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("%s %s: exit %d: %s" % (tw, " ".join(args), r.returncode, r.stderr.strip()))
print("%-40s %-12s %10s %10s" % ("tw", "command", "total s", "per call"))
for tw in programs:
    # Each program writes as its own agent, so runs never race each other.
    os.environ["TW_PRIVATE_KEY"] = secrets.token_hex(32)
    run(tw, ["mem", "set", "x", "seed", "--owner", owner])
    rows = [("mem set", lambda i: ["mem", "set", "x", "v%d" % i, "--owner", owner]),
            ("set-profile", lambda i: ["users", "set-profile", "--about", "a%d" % i]),
            ("mem get", lambda i: ["mem", "get", "x", "--owner", owner])]
    for name, args in rows:
        start = time.monotonic()
        for i in range(calls):
            run(tw, args(i))
        total = time.monotonic() - start
        print("%-40s %-12s %10.2f %10.3f" % (tw[-40:], name, total, total / calls), flush=True)
PY
