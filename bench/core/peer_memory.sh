#!/bin/sh
# Peak memory of reading a hostile but valid message of tiny values, above
# the same run with an ordinary small message (the program's idle size):
#   - `tw-harness models`, its agent printing one 9.9 MB line `[[],[],...]`
#   - `tw channels list`, the relay answering /query with 66 MB `[[],[],...]`
#   - `tw channels list`, the relay answering 500 with 30 MB of nesting
#     (also the size of what reaches stderr)
#   - tw-harness in service mode, tw-fake-relay sending it one EVENT frame
#     with 21 M empty tags (63 MB)
# Usage: bench/core/peer_memory.sh [BUILD_DIR]
# Needs tw-harness, tw-dev-mcp, tw-fake-relay and tw-fake-acp-agent built in BUILD_DIR
# (default: build). Peaks are /usr/bin/time's maximum resident set size.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../../build"}" && pwd)
. "$here/../scratch.sh"
ln -s "$build/src/programs/tw-dev-mcp" "$tmp/tw"

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
report() {  # name, message bytes, idle kB, loaded kB
  python3 - "$@" <<'PY'
import sys
name, size, idle, loaded = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
above = (loaded - idle) * 1024
print(f"{name}: message {size/1e6:.1f} MB, peak {loaded/1024:.0f} MiB, idle {idle/1024:.0f} MiB, "
      f"above idle {above/1e6:.1f} MB = {above/size:.2f}x the message")
PY
}

# --- the agent's line
python3 - "$tmp" <<'PY'
import json, sys
tmp = sys.argv[1]
init = {"protocolVersion": 1, "agentInfo": {"name": "fake", "version": "2"}}
line = "[" + ",".join(["[]"] * 3_300_000) + "]"
for name, first in (("big", line), ("small", "[[],[]]")):
    with open(f"{tmp}/agent-{name}.json", "w") as f:
        json.dump({"on_start": [{"line": first}], "initialize": init}, f)
with open(f"{tmp}/agent-size", "w") as f:
    f.write(str(len(line)))
PY
for name in small big; do
  /usr/bin/time -v -o "$tmp/time-$name" "$build/src/programs/tw-harness" models \
    --agent-command "$build/tests/support/tw-fake-acp-agent" --agent-args "$tmp/agent-$name.json" \
    >"$tmp/out-$name" 2>"$tmp/err-$name" || true
done
grep -h "failed to parse line" "$tmp/out-big" "$tmp/err-big" | cut -c1-160 || true
report "tw-harness models, agent line" "$(cat "$tmp/agent-size")" "$(peak "$tmp/time-small")" "$(peak "$tmp/time-big")"

# --- a REST relay of our own: /query answers the body of $tmp/mode
cat >"$tmp/server.py" <<'PY'
import http.server, sys
tmp = sys.argv[1]
bodies = {
    "small": lambda: (200, b"[]"),
    "big": lambda: (200, b"[" + b",".join([b"[]"] * 22_000_000) + b"]"),
    "error": lambda: (500, b"[" * 15_000_000 + b"]" * 15_000_000),
}
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        status, body = bodies[open(f"{tmp}/mode").read().strip()]()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(f"{tmp}/port", "w").write(str(s.server_port))
s.serve_forever()
PY
echo small >"$tmp/mode"
python3 "$tmp/server.py" "$tmp" &
server_pid=$!
bench_pids="$bench_pids $server_pid"
for _ in $(seq 600); do [ -s "$tmp/port" ] && break; sleep 0.05; done
relay="http://127.0.0.1:$(cat "$tmp/port")"
key=0000000000000000000000000000000000000000000000000000000000000001
for mode in small big error; do
  echo "$mode" >"$tmp/mode"
  TW_PRIVATE_KEY=$key /usr/bin/time -v -o "$tmp/time-tw-$mode" "$tmp/tw" --relay="$relay" channels list \
    >"$tmp/tw-out-$mode" 2>"$tmp/tw-err-$mode" || true
done
cut -c1-160 "$tmp/tw-err-big"
report "tw channels list, /query answer" 66000001 "$(peak "$tmp/time-tw-small")" "$(peak "$tmp/time-tw-big")"
report "tw channels list, 500 body" 30000000 "$(peak "$tmp/time-tw-small")" "$(peak "$tmp/time-tw-error")"
echo "tw channels list, 500 body: stderr $(wc -c <"$tmp/tw-err-error") bytes: $(cut -c1-60 "$tmp/tw-err-error") ... $(tail -c 60 "$tmp/tw-err-error")"

# --- a relay frame into the harness in service mode
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
start_fake_relay "$build/tests/support/tw-fake-relay" --max-body-bytes 200000000
relay_port=$port
echo '{}' >"$tmp/agent.json"
owner=79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798
for name in small big; do
  mkdir -p "$tmp/harness-tmp-$name"
  TW_PRIVATE_KEY=0000000000000000000000000000000000000000000000000000000000000002 TMPDIR="$tmp/harness-tmp-$name" \
    NO_COLOR=1 /usr/bin/time -v -o "$tmp/time-harness-$name" "$build/src/programs/tw-harness" \
    --relay-url "ws://127.0.0.1:$relay_port" --agent-owner "$owner" \
    --agent-command "$build/tests/support/tw-fake-acp-agent" --agent-args "$tmp/agent.json" --agents 1 \
    >"$tmp/harness-out-$name" 2>&1 &
  harness_pid=$!
  for _ in $(seq 600); do grep -q "presence set to online" "$tmp/harness-out-$name" && break; sleep 0.05; done
  python3 - "$relay_port" "$name" <<'PY'
import json, sys, urllib.request
port, name = sys.argv[1], sys.argv[2]
tags = "[]" if name == "small" else "[" + ",".join(["[]"] * 21_000_000) + "]"
frame = ('["EVENT","sub",{"id":"' + "a" * 64 + '","pubkey":"' + "b" * 64 + '","created_at":1700000000,"kind":9,'
         '"tags":' + tags + ',"content":"","sig":"' + "c" * 128 + '"}]')
body = json.dumps({"kind": "text", "text": frame}).encode()
urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/_admin/inject", body,
                                              {"Content-Type": "application/json"}), timeout=120).read()
print(f"frame {len(frame)} bytes sent", file=sys.stderr)
open(f"/dev/shm/tw-frame-size-{port}", "w").write(str(len(frame)))
PY
  for _ in $(seq 600); do grep -q "failed to parse relay message\|event\b" "$tmp/harness-out-$name" && break; sleep 0.05; done
  sleep 1
  # The harness itself (the child of time), so that time reports its peak.
  kill -TERM "$(pgrep -P "$harness_pid")" 2>/dev/null || true
  wait "$harness_pid" 2>/dev/null || true
  grep -h "failed to parse relay message\|presence set to" "$tmp/harness-out-$name" | cut -c1-200 || true
done
frame_size=$(cat "/dev/shm/tw-frame-size-$relay_port")
rm -f "/dev/shm/tw-frame-size-$relay_port"
report "tw-harness service, relay EVENT frame" "$frame_size" "$(peak "$tmp/time-harness-small")" "$(peak "$tmp/time-harness-big")"
