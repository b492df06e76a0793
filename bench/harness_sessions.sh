#!/bin/sh
# What tw-harness with tw-agent and tw-dev-mcp holds after many sessions
# (see bench/harness_sessions.mjs). Usage:
#   bench/harness_sessions.sh [BUILD_DIR] [--threads N] [--rotations N] [--capped N] [--gap-ms N]
# Builds the programs and fakes in BUILD_DIR (default: build) and needs
# tests/interop's node_modules (scripts/setup installs them).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-harness tw-agent tw-dev-mcp tw-fake-relay tw-fake-llm tw_core_tool >/dev/null
TW_BINARY_DIR=$(cd "$build" && pwd) TW_SOURCE_DIR=$(cd "$here/.." && pwd) exec node "$here/harness_sessions.mjs" "$@"
