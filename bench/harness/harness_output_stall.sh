#!/bin/sh
# tw-harness while whatever reads its stdout or stderr stops or reads slowly
# (see bench/harness/harness_output_stall.mjs). Usage:
#   bench/harness/harness_output_stall.sh [BUILD_DIR] [--only turns,stream,stderr,long] [--baseline TW_HARNESS] [--busy N]
# --baseline runs the same parts against another tw-harness binary (for
# example one built from an older commit) with this build's fakes; run the
# script under `taskset -c 0` with --busy N to share one busy CPU.
# Builds tw-harness, tw-fake-relay and tw-fake-acp-agent in BUILD_DIR
# (default: build) and needs python3 and tests/interop's node_modules.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-harness tw-fake-relay tw-fake-acp-agent >/dev/null
TW_BINARY_DIR=$(cd "$build" && pwd) TW_SOURCE_DIR=$(cd "$here/../.." && pwd) exec node "$here/harness_output_stall.mjs" "$@"
