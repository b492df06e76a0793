#!/bin/sh
# Relay pings and another channel's turn while one agent sends a large update
# (see bench/harness/harness_big_update.mjs). Usage:
#   bench/harness/harness_big_update.sh [BUILD_DIR] [--rounds N] [--mb N] [--baseline PATH_TO_TW_HARNESS]
# Builds tw-harness, tw-fake-relay, tw-fake-acp-agent and tw_core_tool in BUILD_DIR
# (default: build) and needs tests/interop's node_modules (scripts/setup
# installs them). --baseline runs the same rounds against another tw-harness
# binary (for example an older build) with this build's fakes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-harness tw-fake-relay tw-fake-acp-agent tw_core_tool >/dev/null
TW_BINARY_DIR=$(cd "$build" && pwd) TW_SOURCE_DIR=$(cd "$here/../.." && pwd) exec node "$here/harness_big_update.mjs" "$@"
