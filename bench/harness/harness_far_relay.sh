#!/bin/sh
# tw-harness behind a far relay: waiting mentions, live mentions and a cut
# during discovery through a delaying proxy (see bench/harness/harness_far_relay.mjs).
# Usage:
#   bench/harness/harness_far_relay.sh [BUILD_DIR] [--channels N] [--mentions N] [--agents N]
#     [--live N] [--cut-mentions N] [--distances 0,250,600-900] [--cut-distances 0,300]
#     [--marks-wait SECONDS] [--turn-ms MS]
# Builds tw-harness, tw-fake-relay, tw-fake-acp-agent and tw_core_tool in
# BUILD_DIR (default: build) and needs tests/interop's node_modules
# (scripts/setup installs them).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
[ $# -gt 0 ] && shift
cmake --build "$build" -j3 --target tw-harness tw-fake-relay tw-fake-acp-agent tw_core_tool >/dev/null
TW_BINARY_DIR=$(cd "$build" && pwd) TW_SOURCE_DIR=$(cd "$here/../.." && pwd) exec node "$here/harness_far_relay.mjs" "$@"
