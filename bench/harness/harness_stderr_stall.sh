#!/bin/sh
# tw-harness while nothing reads its stderr (see bench/harness/harness_stderr_stall.mjs).
# Usage: bench/harness/harness_stderr_stall.sh [BUILD_DIR] [--stall-ms N] [--gap-ms N] [--mib N] [--harness PATH]
# --harness PATH times another tw-harness (e.g. one built from an older
# commit) with the fakes of BUILD_DIR.
# Builds tw-harness, tw-fake-relay and tw-fake-acp-agent in BUILD_DIR
# (default: build) and needs tests/interop's node_modules.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
[ $# -gt 0 ] && shift
cmake --build "$build" --target tw-harness tw-fake-relay tw-fake-acp-agent >/dev/null
TW_BINARY_DIR=$(cd "$build" && pwd) TW_SOURCE_DIR=$(cd "$here/../.." && pwd) exec node "$here/harness_stderr_stall.mjs" "$@"
