#!/bin/sh
# Peak memory of tw-harness reading one agent line that reports a tool call's
# structured result (a search's matches, as a tool_call_update's rawOutput),
# above the same run with a small result (the program's idle size), beside
# the line's size: 5,000, 10,000 and 100,000 matches. The agent sends the
# line before its answer to `initialize`, so `tw-harness models` reads it
# whole (whether it is read or refused is shown by the ACP transport tests;
# this command logs neither).
# Usage: bench/harness/harness_tool_result_memory.sh [BUILD_DIR]
# Needs tw-harness and tw-fake-acp-agent built in BUILD_DIR (default: build).
# Peaks are /usr/bin/time's maximum resident set size.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../../build"}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

python3 - "$tmp" <<'PY'
import json, sys
tmp = sys.argv[1]
init = {"protocolVersion": 1, "agentInfo": {"name": "fake", "version": "2"}}
for n in (10, 5_000, 10_000, 100_000):
    matches = [{"path": f"src/d{i % 97}/f{i % 1013}.rs", "line": 1 + i % 4000,
                "submatches": [{"start": i % 40, "end": i % 40 + 5}]} for i in range(n)]
    update = {"sessionUpdate": "tool_call_update", "toolCallId": "call-7", "status": "completed",
              "rawOutput": {"matches": matches}}
    line = json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s1", "update": update}},
                      separators=(",", ":"))
    with open(f"{tmp}/agent-{n}.json", "w") as f:
        json.dump({"on_start": [{"line": line}], "initialize": init}, f)
    with open(f"{tmp}/size-{n}", "w") as f:
        f.write(str(len(line)))
PY
for n in 10 5000 10000 100000; do
  /usr/bin/time -v -o "$tmp/time-$n" "$build/src/programs/tw-harness" models \
    --agent-command "$build/tests/support/tw-fake-acp-agent" --agent-args "$tmp/agent-$n.json" \
    >"$tmp/out-$n" 2>"$tmp/err-$n" || true
done
for n in 5000 10000 100000; do
  python3 - "$n" "$(cat "$tmp/size-$n")" "$(peak "$tmp/time-10")" "$(peak "$tmp/time-$n")" <<'PY'
import sys
n, size, idle, loaded = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
above = (loaded - idle) * 1024
print(f"tool result of {n} matches: line {size/1e6:.2f} MB, peak {loaded/1024:.0f} MiB, idle {idle/1024:.0f} MiB, "
      f"above idle {above/1e6:.1f} MB = {above/size:.2f}x the line")
PY
done
