#!/bin/sh
# Sessions of one tw-agent prompted at once against a model that answers
# after a fixed time: the time to each answer, beside a baseline binary.
# Usage:
#   bench/agent/tw_agent_parallel_prompts.sh [BUILD_DIR] [--baseline TW_AGENT] [SESSIONS] [MODEL_MS]
# Builds tw-agent and tw-fake-llm in BUILD_DIR (default: build); needs
# node. SESSIONS defaults to 8, MODEL_MS to 8000.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../../build"}" && pwd)
[ $# -gt 0 ] && shift
baseline=
if [ "${1:-}" = --baseline ]; then
  baseline=$2
  shift 2
fi
cmake --build "$build" --target tw-agent tw-fake-llm >/dev/null
exec node "$here/tw_agent_parallel_prompts.mjs" "$build/tests/support/tw-fake-llm" "${1:-8}" "${2:-8000}" \
  "$build/src/programs/tw-agent" ${baseline:+"$baseline"}
