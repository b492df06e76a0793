#!/bin/sh
# tw-agent with the official filesystem, memory and everything MCP servers
# beside tw-dev-mcp: a long run of scripted tool use with servers killed
# (memory, descriptors and child processes at its start, middle and end),
# over-long answers beside other calls, and servers that exit.
# Usage:
#   bench/agent/tw_agent_mcp_servers.sh [BUILD_DIR] [CASE ...] [--turns N]
# Builds tw-agent, tw-dev-mcp and tw-fake-llm in BUILD_DIR (default: build);
# needs node and tests/interop's node modules (scripts/setup installs them).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../../build"}" && pwd)
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-agent tw-dev-mcp tw-fake-llm >/dev/null
exec node "$here/tw_agent_mcp_servers.mjs" "$build/src/programs/tw-agent" "$build/src/programs/tw-dev-mcp" \
  "$build/tests/support/tw-fake-llm" "$@"
