#!/bin/sh
# Time of tw-agent's model calls against a local https provider (tw-fake-llm
# with a certificate made here, its CA given by SSL_CERT_FILE): one session,
# CALLS prompts of one model call each, timed from the prompt to its answer
# at the ACP side. Prints the first call (connection, TLS handshake and
# call) and the median of the others; then, as the floor, the same request
# (as the provider logged tw-agent's last one: its path, headers and body)
# sent CALLS times by one curl over one kept-alive connection, and the
# median of its transfers after the first. Usage:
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
times = []
for i in range(calls):
    t = time.perf_counter_ns()
    r = request("session/prompt", {"sessionId": sid, "prompt": [{"type": "text", "text": f"call {i}"}]})
    times.append((time.perf_counter_ns() - t) / 1e6)
    if r.get("result", {}).get("stopReason") != "end_turn":
        sys.exit(f"call {i} failed: {json.dumps(r)}")
p.stdin.close()
p.wait()
print(f"first model call: {times[0]:.3f} ms")
print(f"later model calls: median {statistics.median(times[1:]):.3f} ms over {calls - 1}")

# The floor: tw-agent's own last request, replayed by curl over one
# kept-alive connection.
context = ssl.create_default_context(cafile=ca) if base.startswith("https") else None
with urllib.request.urlopen(base + "/_admin/requests", context=context, timeout=10) as r:
    last = [x for x in json.load(r) if not x["target"].startswith("/_admin")][-1]
with open(os.path.join(tmp, "body"), "w") as f:
    f.write(last["body"])
skip = {"host", "content-length", "connection", "transfer-encoding", "accept-encoding"}
quote = lambda text: '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
config = ["header = " + quote(f"{k}: {v}") for k, v in last["headers"] if k.lower() not in skip | {"expect"}]
config.append('header = "Expect:"')  # no wait for a 100 Continue: one round trip per request
config += ['data-binary = "@' + os.path.join(tmp, "body") + '"', f'request = "{last["method"]}"',
           'write-out = "%{time_total} %{num_connects} %{http_code}\\n"', "silent", f'cacert = "{ca}"']
for _ in range(calls):
    config += [f'url = "{base}{last["target"]}"', 'output = "/dev/null"']
with open(os.path.join(tmp, "curl.cfg"), "w") as f:
    f.write("\n".join(config) + "\n")
out = subprocess.run(["curl", "--config", os.path.join(tmp, "curl.cfg")], stdout=subprocess.PIPE, check=True).stdout
fields = [line.split() for line in out.decode().split("\n") if line]
if len(fields) != calls or any(code != "200" for _, _, code in fields):
    sys.exit(f"curl's requests failed: {fields[:3]}")
if any(connects != "0" for _, connects, _ in fields[1:]):
    sys.exit("curl opened another connection")
floor = [float(t) * 1000 for t, _, _ in fields]
print(f"curl, one kept-alive connection: first {floor[0]:.3f} ms, later median {statistics.median(floor[1:]):.3f} ms over {calls - 1}")
print(f"per model call over curl: {statistics.median(times[1:]) - statistics.median(floor[1:]):+.3f} ms")
PY
