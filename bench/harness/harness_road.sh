#!/bin/sh
# Whole-process latency and memory of tw-harness on loopback, against a
# plain client in the same run (see bench/harness/harness_road.mjs). Usage:
#   bench/harness/harness_road.sh [BUILD_DIR] [--messages N] [--warmup N] [--channels N] [--turns N]
# Builds tw-harness, tw-fake-relay, tw-fake-acp-agent and tw_core_tool in
# BUILD_DIR (default: build) and needs tests/interop's node_modules
# (scripts/setup installs them).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-harness tw-fake-relay tw-fake-acp-agent tw_core_tool >/dev/null
TW_BINARY_DIR=$(cd "$build" && pwd) TW_SOURCE_DIR=$(cd "$here/../.." && pwd) exec node "$here/harness_road.mjs" "$@"
