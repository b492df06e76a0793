#!/bin/sh
# Peak memory of tw-harness starting in service mode while channel discovery
# reads member lists of many members, above the same start with one small
# channel (the program's idle size), beside the size of the member-list
# answer. Cases: 24 channels of 2,000 members, 100 of 500, 1 of 50,000 and
# 100 of 2,000 (about 14 MB). A case that starts prints how many channels it
# subscribed to; one that fails prints the harness's error.
# Usage: bench/harness/harness_discovery_memory.sh [BUILD_DIR]
# Needs tw-harness, tw-fake-relay and tw-fake-acp-agent built in BUILD_DIR
# (default: build). Peaks are /usr/bin/time's maximum resident set size.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../../build"}" && pwd)
. "$here/../scratch.sh"

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

start_fake_relay "$build/tests/support/tw-fake-relay" --max-body-bytes 200000000
echo '{}' >"$tmp/agent.json"
owner=79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798
# The public key of the secret key 2.
agent=c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5

# Seeds `channels` member lists of `members` members each (the agent among
# them) and their metadata; writes the member-list answer's size.
seed() {
  python3 - "$port" "$agent" "$1" "$2" "$tmp/answer-size" <<'PY'
import hashlib, json, sys, urllib.request
port, agent, channels, members, size_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def post(what, body):
    urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/_admin/{what}", json.dumps(body).encode(),
                                                  {"Content-Type": "application/json"}), timeout=120).read()
post("clear", {})
owner = "b" * 64
lists, metas = [], []
for ch in range(channels):
    d = f"{ch + 1:08x}-0000-4000-8000-{ch + 1:012x}"
    tags = [["d", d], ["p", agent]]
    tags += [["p", hashlib.sha256(f"{ch}/{m}".encode()).hexdigest()] for m in range(1, members)]
    def event(kind, tags, n):
        return {"id": hashlib.sha256(f"{kind}/{n}".encode()).hexdigest(), "pubkey": owner, "created_at": 1700000000,
                "kind": kind, "tags": tags, "content": "", "sig": "c" * 128}
    lists.append(event(39002, tags, ch))
    metas.append(event(39000, [["d", d], ["name", f"team-{ch}"]], ch))
for i in range(0, len(lists), 10):
    post("seed", lists[i:i + 10])
post("seed", metas)
answer = json.dumps(lists, separators=(",", ":"))
open(size_file, "w").write(str(len(answer)))
PY
}

# Starts the harness against the seeded relay until it is online (or gone).
run() {
  name=$1
  mkdir -p "$tmp/harness-tmp-$name"
  TW_PRIVATE_KEY=0000000000000000000000000000000000000000000000000000000000000002 TMPDIR="$tmp/harness-tmp-$name" \
    NO_COLOR=1 /usr/bin/time -v -o "$tmp/time-$name" "$build/src/programs/tw-harness" \
    --relay-url "ws://127.0.0.1:$port" --agent-owner "$owner" \
    --agent-command "$build/tests/support/tw-fake-acp-agent" --agent-args "$tmp/agent.json" --agents 1 \
    >"$tmp/out-$name" 2>&1 &
  harness_pid=$!
  for _ in $(seq 1200); do
    grep -q "presence set to online" "$tmp/out-$name" && break
    kill -0 "$harness_pid" 2>/dev/null || break
    sleep 0.05
  done
  # The harness itself (the child of time), so that time reports its peak.
  kill -TERM "$(pgrep -P "$harness_pid")" 2>/dev/null || true
  wait "$harness_pid" 2>/dev/null || true
}

seed 1 2
run idle
idle=$(peak "$tmp/time-idle")
for case in 24x2000 100x500 1x50000 100x2000; do
  seed "${case%x*}" "${case#*x}"
  run "$case"
  subscribed=$(grep -c "subscribed to channel" "$tmp/out-$case" || true)
  failure=$(grep -h "Error:" "$tmp/out-$case" | cut -c1-160 || true)
  python3 - "$case" "$(cat "$tmp/answer-size")" "$idle" "$(peak "$tmp/time-$case")" "$subscribed" "$failure" <<'PY'
import sys
name, size, idle, loaded, subscribed, failure = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
above = (loaded - idle) * 1024
state = f"subscribed to {subscribed} channel(s)" if not failure else failure
print(f"discovery {name}: answer {size/1e6:.1f} MB, peak {loaded/1024:.0f} MiB, idle {idle/1024:.0f} MiB, "
      f"above idle {above/1e6:.1f} MB = {above/size:.2f}x the answer; {state}")
PY
done
