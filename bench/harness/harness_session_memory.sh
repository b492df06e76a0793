#!/bin/sh
# Heap in use of tw-harness over a long run of thread mentions with one
# long-lived agent, session closes and rotation (see
# bench/harness/harness_session_memory.mjs). Usage:
#   bench/harness/harness_session_memory.sh [BUILD_DIR] [--mentions N] [--warmup N] [--every N] [--window N]
#                                   [--harness PATH_TO_TW_HARNESS]
# Builds tw-harness, tw-fake-relay, tw-fake-acp-agent and tw_core_tool in
# BUILD_DIR (default: build); needs gdb (the heap figure is glibc's own,
# read by calling malloc_stats() in the harness) and tests/interop's
# node_modules (scripts/setup installs them). --harness measures another
# tw-harness binary (for example an older build) with this build's fakes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
[ $# -gt 0 ] && shift
command -v gdb >/dev/null || { echo "gdb is needed (apt-get install gdb)" >&2; exit 2; }
cmake --build "$build" --target tw-harness tw-fake-relay tw-fake-acp-agent tw_core_tool >/dev/null
TW_BINARY_DIR=$(cd "$build" && pwd) TW_SOURCE_DIR=$(cd "$here/../.." && pwd) exec node "$here/harness_session_memory.mjs" "$@"
