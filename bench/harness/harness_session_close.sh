#!/bin/sh
# What tw-agent holds under tw-harness as sessions come and go (see
# bench/harness/harness_session_close.mjs): thread sessions, rotation and a session
# cap, each with tw-dev-mcp as the sessions' tool server. Usage:
#   bench/harness/harness_session_close.sh [BUILD_DIR] [--harness PATH] [--agent PATH] [--only NAME]
# Builds tw-harness, tw-agent, tw-dev-mcp, tw-fake-relay, tw-fake-llm and
# tw_core_tool in BUILD_DIR (default: build) and needs tests/interop's
# node_modules (scripts/setup installs them).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-harness tw-agent tw-dev-mcp tw-fake-relay tw-fake-llm tw_core_tool >/dev/null
TW_BINARY_DIR=$(cd "$build" && pwd) TW_SOURCE_DIR=$(cd "$here/../.." && pwd) exec node "$here/harness_session_close.mjs" "$@"
