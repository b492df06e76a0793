#!/bin/sh
# A long run of tw-agent against the strict fake provider of each wire shape
# (sessions at once, cancels, killed tool servers, a small context window):
# requests per shape and how many the provider refused (must be 0).
# Usage:
#   bench/agent/tw_agent_long_run.sh [BUILD_DIR] [SESSIONS] [ROUNDS] [SHAPES]
# Builds tw-agent, tw-dev-mcp and tw-fake-llm in BUILD_DIR (default: build);
# needs node and tests/interop's node modules (scripts/setup installs them).
# SESSIONS defaults to 4, ROUNDS (prompts per session) to 150, SHAPES to all.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../../build"}" && pwd)
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-agent tw-dev-mcp tw-fake-llm >/dev/null
exec node "$here/tw_agent_long_run.mjs" "$build/src/programs/tw-agent" "$build/src/programs/tw-dev-mcp" \
  "$build/tests/support/tw-fake-llm" "$@"
