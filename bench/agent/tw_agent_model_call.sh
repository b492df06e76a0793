#!/bin/sh
# Time of tw-agent's model calls against a local https provider (tw-fake-llm
# with a certificate made here, its CA given by SSL_CERT_FILE): one session,
# CALLS prompts of one model call each, timed from the prompt to its answer
# at the ACP side. Prints the first call (connection, TLS handshake and
# call) and the median of the others, beside the bare round trip: curl
# sending tw-agent's last request (its headers and body, as the provider
# logged them) again over one kept-alive connection, in blocks taking turns
# with tw-agent's calls; and the difference of the two medians. Usage:
#   bench/agent/tw_agent_model_call.sh [BUILD_DIR] [CALLS]
# Builds tw-agent and tw-fake-llm in BUILD_DIR (default: build). Another
# tw-agent can be timed against the same provider with TW_AGENT=path;
# TW_BENCH_PLAIN=1 serves plain http instead (for builds that cannot be
# given a private CA).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../../build"}" && pwd)
calls=${2:-50}
cmake --build "$build" --target tw-agent tw-fake-llm >/dev/null
agent=${TW_AGENT:-"$build/src/programs/tw-agent"}
tmp=$(mktemp -d)
llm_pid=
cleanup() {
  if [ -n "$llm_pid" ]; then kill "$llm_pid" 2>/dev/null || true; wait "$llm_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 2 -subj /CN=bench-ca >/dev/null 2>&1
openssl req $ec -keyout "$tmp/srv.key" -out "$tmp/srv.csr" -subj /CN=localhost >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/srv.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -out "$tmp/srv.pem" -days 2 -extfile "$tmp/ext.cnf" >/dev/null 2>&1
scheme=https
tls="--tls $tmp/srv.pem $tmp/srv.key"
if [ -n "${TW_BENCH_PLAIN:-}" ]; then scheme=http; tls=; fi
# shellcheck disable=SC2086
"$build/tests/support/tw-fake-llm" $tls >"$tmp/llm.out" &
llm_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/llm.out" ] && break
  sleep 0.05
done
port=$(head -n1 "$tmp/llm.out")
[ -n "$port" ] || { echo "tw-fake-llm printed no port" >&2; exit 1; }
python3 - "$agent" "$scheme://127.0.0.1:$port" "$tmp/ca.pem" "$calls" "$tmp" <<'PY'
import json, os, ssl, statistics, subprocess, sys, time, urllib.request
agent, base, ca, calls, tmp = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "TW_AGENT_PROVIDER": "anthropic",
       "ANTHROPIC_API_KEY": "k", "ANTHROPIC_MODEL": "m", "ANTHROPIC_BASE_URL": base,
       "SSL_CERT_FILE": ca, "TW_AGENT_NO_HINTS": "1"}
p = subprocess.Popen([agent], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
next_id = 0
def request(method, params):
    global next_id
    next_id += 1
    p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params}) + "\n").encode())
    p.stdin.flush()
    while True:
        line = p.stdout.readline()
        if not line:
            sys.exit("tw-agent ended early")
        msg = json.loads(line)
        if msg.get("id") == next_id and "method" not in msg:
            return msg
request("initialize", {"protocolVersion": 2})
sid = request("session/new", {"cwd": "/tmp", "mcpServers": []})["result"]["sessionId"]
import ssl, urllib.request
ctx = ssl.create_default_context(cafile=ca) if base.startswith("https") else None
tmp = os.path.dirname(ca)
skip = {"host", "content-length", "connection", "accept-encoding", "user-agent", "expect"}

def bare_round_trips(n):
    # tw-agent's last request sent again by curl: one process, n + 1
    # transfers, every one after the first on the same connection.
    with urllib.request.urlopen(base + "/_admin/requests", context=ctx, timeout=30) as r:
        last = [x for x in json.load(r) if not x["target"].startswith("/_admin/")][-1]
    with open(os.path.join(tmp, "body.json"), "wb") as f:
        f.write(last["body"].encode())
    one = ["-s", "--cacert", ca, "--max-time", "60", "-w", "%{time_total} %{num_connects}\\n", "-o", "/dev/null"]
    for k, v in last["headers"]:
        if k.lower() not in skip:
            one += ["-H", f"{k}: {v}"]
    # No "Expect: 100-continue" wait: tw-agent sends its body at once too.
    one += ["-H", "Expect:", "--data-binary", "@" + os.path.join(tmp, "body.json"), base + last["target"]]
    args = ["curl"] + one
    for _ in range(n):
        args += ["--next"] + one  # a transfer of its own on the kept connection
    out = subprocess.run(args, capture_output=True, text=True, timeout=120, check=True).stdout.split()
    times = [float(t) * 1e3 for t in out[0::2]]
    connects = [int(c) for c in out[1::2]]
    if len(times) != n + 1 or sum(connects[1:]) != 0:
        sys.exit(f"curl did not keep one connection: {connects}")
    firsts.append(times[0])
    return times[1:]

# The two take turns in blocks, so that a change in the machine's load
# falls on both.
blocks = 5
times, bare, firsts = [], [], []
for i in range(calls):
    t = time.perf_counter_ns()
    r = request("session/prompt", {"sessionId": sid, "prompt": [{"type": "text", "text": f"call {i}"}]})
    times.append((time.perf_counter_ns() - t) / 1e6)
    if r.get("result", {}).get("stopReason") != "end_turn":
        sys.exit(f"call {i} failed: {json.dumps(r)}")
    if (i + 1) % max(1, calls // blocks) == 0 or i + 1 == calls:
        bare += bare_round_trips(max(1, calls // blocks))
p.stdin.close()
p.wait()
ours = statistics.median(times[1:])
base_ms = statistics.median(bare)
print(f"first model call: {times[0]:.3f} ms")
print(f"later model calls: median {ours:.3f} ms over {calls - 1}")
print(f"curl, one kept-alive connection: first {firsts[0]:.3f} ms, later median {base_ms:.3f} ms over {len(bare)}")
print(f"per model call over curl: {ours - base_ms:+.3f} ms")
PY
