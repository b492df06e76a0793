#!/bin/sh
# Peak memory of `tw channels list --member` and `tw channels members` reading
# member lists as large channels have them, above the same runs with a list
# of one member (the program's idle size). A loopback relay of our own
# answers /query: member lists (kind 39002) of LISTS channels of MEMBERS
# members each, and the channels' records (kind 39000).
# Usage: bench/tw/member_lists.sh [BUILD_DIR] [LISTSxMEMBERS ...]
# (default cases: 1x50000 100x500 24x2000 100x2000). Needs tw-dev-mcp built
# in BUILD_DIR (default: build); `tw` is one of its names. Peaks are
# /usr/bin/time's maximum resident set size.
#
# Measured on the 8-core workplace machine (peak above idle / answer size):
#   before the reader's compact tree, call sites on generic values: every
#   case of 3.5 MB and more refused, exit 4 ("too many values for the size
#   of the text"), at 5.1-5.8x;
#   after, call sites on the tree: all exit 0; list --member 2.8-3.0x
#   (1x50000, 100x500, 24x2000, 100x2000), members of 1x50000 4.3x.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../../build"}" && pwd)
[ $# -gt 0 ] && shift
cases=${*:-"1x50000 100x500 24x2000 100x2000"}
tmp=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
ln -s "$build/src/programs/tw-dev-mcp" "$tmp/tw"

cat >"$tmp/server.py" <<'PY'
import json, http.server, sys
tmp = sys.argv[1]
agent = sys.argv[2]
cache = {}
def channel(i):
    return "00000000-0000-4000-8000-%012d" % (i + 1)
def event(i, kind, tags):
    return {"id": "%064x" % (kind * 1000000 + i), "pubkey": "ab" * 32, "created_at": 1700000000 + i, "kind": kind,
            "tags": tags, "content": "", "sig": "cd" * 64}
def lists(n, members, only_first):
    key = (n, members, only_first)
    if key not in cache:
        out = []
        for l in range(1 if only_first else n):
            tags = [["d", channel(l)], ["p", agent, "", "admin"]]
            tags += [["p", "%064x" % (l * members + m)] for m in range(1, members)]
            out.append(event(l, 39002, tags))
        cache[key] = json.dumps(out, separators=(",", ":")).encode()
    return cache[key]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        filters = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        n, members = (int(x) for x in open(f"{tmp}/mode").read().split("x"))
        f = filters[0]
        if 39002 in f.get("kinds", []):
            body = lists(n, members, "#d" in f)
            open(f"{tmp}/size", "w").write(str(len(body)))
        else:
            body = json.dumps([event(i, 39000, [["d", d], ["name", "c%d" % i]])
                               for i, d in enumerate(f.get("#d", []))]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(f"{tmp}/port", "w").write(str(s.server_port))
s.serve_forever()
PY
key=0000000000000000000000000000000000000000000000000000000000000001
agent=79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798
echo 1x1 >"$tmp/mode"
python3 "$tmp/server.py" "$tmp" "$agent" &
server_pid=$!
for _ in $(seq 600); do [ -s "$tmp/port" ] && break; sleep 0.05; done
relay="http://127.0.0.1:$(cat "$tmp/port")"

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
run() {  # mode, name, args...
  mode=$1 name=$2
  shift 2
  echo "$mode" >"$tmp/mode"
  # The first run fills the relay's cache, so the timed one waits on nothing.
  TW_PRIVATE_KEY=$key "$tmp/tw" --relay="$relay" "$@" >/dev/null 2>&1 || true
  set +e
  TW_PRIVATE_KEY=$key /usr/bin/time -v -o "$tmp/time-$name-$mode" "$tmp/tw" --relay="$relay" "$@" \
    >"$tmp/out-$name-$mode" 2>"$tmp/err-$name-$mode"
  echo $? >"$tmp/code-$name-$mode"
  set -e
}
printf '%-28s %9s %6s %9s %11s %7s  %s\n' command answer exit "peak MiB" "above idle" "x answer" "rows / error"
for name in list members; do
  for mode in 1x1 $cases; do
    if [ "$name" = list ]; then run "$mode" list channels list --member; else
      run "$mode" members channels members --channel 00000000-0000-4000-8000-000000000001; fi
    python3 - "$tmp" "$name" "$mode" <<'PY'
import json, sys
tmp, name, mode = sys.argv[1:4]
def peak(m):
    for line in open(f"{tmp}/time-{name}-{m}"):
        if "Maximum resident set size" in line: return int(line.split(":")[1])
size = int(open(f"{tmp}/size").read())
code = open(f"{tmp}/code-{name}-{mode}").read().strip()
out = open(f"{tmp}/out-{name}-{mode}").read()
try:
    rows = f"{len(json.loads(out))} rows"
except ValueError:
    rows = open(f"{tmp}/err-{name}-{mode}").read().strip()[:110]
loaded, idle = peak(mode), peak("1x1")
above = (loaded - idle) * 1024
label = ("channels list --member " if name == "list" else "channels members ") + mode
print(f"{label:<28} {size/1e6:7.2f}MB {code:>6} {loaded/1024:9.0f} {above/1e6:9.1f}MB "
      f"{'-' if mode == '1x1' else f'{above/size:6.2f}x'}  {rows}")
PY
  done
done
