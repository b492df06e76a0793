#!/bin/sh
# What a standing write costs against a read: sequential whole `tw` processes
# of `mem set` (an existing slug) and `mem get` (the read) against
# tw-fake-relay answering every request DELAY ms late, for one or more `tw`
# programs side by side (for example this build and a baseline's). Prints the
# median and the slowest of each command's calls, and how many did not
# exit 0 (a baseline may refuse writes through a slow relay).
# Usage:
#   bench/tw/tw_standing_writes.sh RELAY_PROGRAM TW_PROGRAM [TW_PROGRAM ...] [--calls N] [--delays MS,MS,...]
# RELAY_PROGRAM: build/tests/support/tw-fake-relay; TW_PROGRAM: a `tw`
# (build/tests/tw_cli/tw_cli_test_tw, or a link named tw to tw-dev-mcp-full).
# Defaults: 50 calls, delays 0,100,400.
#
# Measured on the 15-core shared machine beside other helpers' builds, 50
# calls each, median seconds per call (calls that did not exit 0 in
# brackets):
#   delay   before (95ee4a96, sent within its read's second)   after (one head read, a 2 s window from it)
#   0 ms    mem set 1.002  mem get 0.024              mem set 2.015  mem get 0.012
#   100 ms  mem set 2.000  mem get 0.219              mem set 2.318  mem get 0.115
#   400 ms  mem set 2.463 (50 of 50)  mem get 0.817   mem set 3.218  mem get 0.415
# A write now costs the window (2 s) and its round trips; it is refused only
# where a round trip nears half the window.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 RELAY_PROGRAM TW_PROGRAM [TW_PROGRAM ...] [--calls N] [--delays MS,...]" >&2; exit 2; }
relay=$1
shift
calls=50
delays=0,100,400
programs=
while [ $# -gt 0 ]; do
  case $1 in
    --calls) calls=${2:?--calls needs a number}; shift 2 ;;
    --delays) delays=${2:?--delays needs a list}; shift 2 ;;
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

python3 - "$calls" "$owner" "$port" "$delays" $programs <<'PY'
import json, os, secrets, statistics, subprocess, sys, time, urllib.request
calls, owner, port, delays, programs = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
base = "http://127.0.0.1:%s" % port
def admin(what, body):
    req = urllib.request.Request(base + "/_admin/" + what, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()
def run(tw, args):
    start = time.monotonic()
    r = subprocess.run([tw] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return time.monotonic() - start, r.returncode, r.stderr.strip()
print("%-40s %6s %-8s %8s %8s %7s" % ("tw", "delay", "command", "median", "slowest", "failed"))
for delay in [int(d) for d in delays.split(",")]:
    for tw in programs:
        admin("clear_faults", {})
        # Each program writes as its own agent, so runs never race each other.
        os.environ["TW_PRIVATE_KEY"] = secrets.token_hex(32)
        secs, code, err = run(tw, ["mem", "set", "x", "seed", "--owner", owner])
        if code != 0:
            sys.exit("%s: seeding failed: exit %d: %s" % (tw, code, err))
        if delay:
            admin("fault", {"times": 1000000000, "delay_ms": delay})
        rows = [("mem set", lambda i: ["mem", "set", "x", "v%d" % i, "--owner", owner]),
                ("mem get", lambda i: ["mem", "get", "x", "--owner", owner])]
        for name, args in rows:
            times, failed, last_err = [], 0, ""
            for i in range(calls):
                secs, code, err = run(tw, args(i))
                times.append(secs)
                if code != 0:
                    failed += 1
                    last_err = err
            print("%-40s %4dms %-8s %8.3f %8.3f %7d" % (tw[-40:], delay, name, statistics.median(times),
                                                      max(times), failed), flush=True)
            if last_err:
                print("    last failure: %s" % last_err[:200], flush=True)
PY
