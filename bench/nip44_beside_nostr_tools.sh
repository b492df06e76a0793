#!/bin/sh
# NIP-44 v2 encrypt + decrypt round trips per second, ours (nostr_bench's
# BM_Nip44EncryptDecrypt) beside nostr-tools in Node (tests/interop's copy),
# in one run, and their ratio. Usage:
#   bench/nip44_beside_nostr_tools.sh [BUILD_DIR] [SECONDS_PER_SIZE]
# Builds nostr_bench in BUILD_DIR (default: build); needs tests/interop's
# node_modules (scripts/setup installs them). Prints one line per size:
#   nip44 <bytes>: ours <n>/s, nostr-tools <n>/s, ratio <x>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../build"}" && pwd)
seconds=${2:-1}
cmake --build "$build" --target nostr_bench >/dev/null
ours=$("$build/bench/nostr_bench" --benchmark_filter='BM_Nip44EncryptDecrypt/' --benchmark_min_time="$seconds" \
  --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys
for b in json.load(sys.stdin)["benchmarks"]:
    print(b["name"].split("/")[1], b["items_per_second"])')
theirs=$(node "$here/nip44_nostr_tools.mjs" "$seconds" 32 1024 65535)
printf '%s\n' "$ours" | while read -r size rate; do
  base=$(printf '%s\n' "$theirs" | awk -v s="$size" '$1 == s { print $2 }')
  awk -v s="$size" -v o="$rate" -v b="$base" \
    'BEGIN { printf "nip44 %s bytes: ours %.0f/s, nostr-tools %.0f/s, ratio %.1fx\n", s, o, b, o / b }'
done
