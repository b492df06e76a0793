#!/bin/sh
# NIP-44 v2 encrypt + decrypt round trips per second, ours (nostr_bench's
# BM_Nip44EncryptDecrypt) beside nostr-tools in Node (tests/interop's copy),
# in one run, and their ratio. The two take turns, ROUNDS times, so that a
# change in the machine's load falls on both; each side's median is taken.
# Usage:
#   bench/nip44_beside_nostr_tools.sh [BUILD_DIR] [SECONDS_PER_SIZE] [ROUNDS]
# Builds nostr_bench in BUILD_DIR (default: build); needs tests/interop's
# node_modules (scripts/setup installs them). Prints one line per size:
#   nip44 <bytes> bytes: ours <n>/s, nostr-tools <n>/s, ratio <x>x
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../build"}" && pwd)
seconds=${2:-0.5}
rounds=${3:-5}
cmake --build "$build" --target nostr_bench >/dev/null
all=$(mktemp)
trap 'rm -f "$all"' EXIT
i=0
while [ "$i" -lt "$rounds" ]; do
  "$build/bench/nostr_bench" --benchmark_filter='BM_Nip44EncryptDecrypt/' --benchmark_min_time="$seconds" \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys
for b in json.load(sys.stdin)["benchmarks"]:
    print("ours", b["name"].split("/")[1], b["items_per_second"])' >>"$all"
  node "$here/nip44_nostr_tools.mjs" "$seconds" 32 1024 65535 | sed 's/^/theirs /' >>"$all"
  i=$((i + 1))
done
python3 - "$all" <<'PY'
import statistics, sys
rates = {}
for line in open(sys.argv[1]):
    side, size, rate = line.split()
    rates.setdefault(int(size), {}).setdefault(side, []).append(float(rate))
for size in sorted(rates):
    ours = statistics.median(rates[size]["ours"])
    theirs = statistics.median(rates[size]["theirs"])
    ratios = sorted(o / t for o, t in zip(rates[size]["ours"], rates[size]["theirs"]))
    print(f"nip44 {size} bytes: ours {ours:.0f}/s, nostr-tools {theirs:.0f}/s, ratio {ours / theirs:.1f}x"
          f" (rounds {ratios[0]:.1f}x to {ratios[-1]:.1f}x)")
PY
