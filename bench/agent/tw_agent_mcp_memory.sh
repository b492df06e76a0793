#!/bin/sh
# Peak memory of tw-agent against MCP servers that list tools in hostile ways
# (endless paging, one huge page, a reply of tiny values), each beside an idle
# run. Usage:
#   bench/agent/tw_agent_mcp_memory.sh [BUILD_DIR] [CASE ...]
# Builds tw-agent in BUILD_DIR (default: build); needs node.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-agent >/dev/null
exec node "$here/tw_agent_mcp_memory.mjs" "$(cd "$build" && pwd)/src/programs/tw-agent" "$@"
