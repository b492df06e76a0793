#!/bin/sh
# What tw-agent holds across many sessions opened and closed, each with
# tw-dev-mcp as its tool server (resident size, descriptors, children,
# TMPDIR entries). Usage:
#   bench/agent/tw_agent_session_close.sh [BUILD_DIR] [CYCLES]
# Builds tw-agent, tw-dev-mcp and tw-fake-llm in BUILD_DIR (default: build);
# needs node.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../../build"}" && pwd)
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-agent tw-dev-mcp tw-fake-llm >/dev/null
exec node "$here/tw_agent_session_close.mjs" "$build/src/programs/tw-agent" "$build/src/programs/tw-dev-mcp" \
  "$build/tests/support/tw-fake-llm" "$@"
