#!/bin/sh
# Writes in a row of one writer through a relay that answers every request
# DELAY ms late (a relay on another continent): for each write family, N
# whole `tw` processes in a row against tw-fake-relay; each must exit 0 and
# the next read must show its change. Prints per family the exits other
# than 0, the changes the read did not show, and the median seconds a write.
# Usage:
#   bench/tw/tw_slow_relay_writes.sh RELAY_PROGRAM TW_PROGRAM [--writes N] [--delay MS] [--families a,b,...]
# Defaults: 20 writes, 400 ms, every family (mem-set, mem-patch, mem-rm,
# notes-set, workflows-update, emoji-set, users-set-profile).
#
# Measured on the 15-core shared machine, 20 writes each (before, at
# 95ee4a96, 50 of 50 `mem set` at 400 ms failed unsent, exit 2):
#   400 ms, every family: 0 not exit 0, 0 not shown, median 3.22 s a write
#   900 ms, emoji-set and users-set-profile: 0 not exit 0, 0 not shown, median 4.72 s
set -eu
[ $# -ge 2 ] || { echo "usage: $0 RELAY_PROGRAM TW_PROGRAM [--writes N] [--delay MS] [--families a,b]" >&2; exit 2; }
relay=$1
tw=$2
shift 2
writes=20
delay=400
families=mem-set,mem-patch,mem-rm,notes-set,workflows-update,emoji-set,users-set-profile
while [ $# -gt 0 ]; do
  case $1 in
    --writes) writes=${2:?}; shift 2 ;;
    --delay) delay=${2:?}; shift 2 ;;
    --families) families=${2:?}; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
command -v python3 >/dev/null 2>&1 || { echo "python3 is not installed" >&2; exit 1; }
. "$(dirname "$0")/../scratch.sh"

start_fake_relay "$relay"
python3 - "$tw" "$port" "$writes" "$delay" "$families" "$tmp" <<'PY'
import json, os, secrets, statistics, subprocess, sys, time, urllib.request
tw, port, writes, delay, families, tmp = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5].split(","), sys.argv[6]
base = "http://127.0.0.1:%s" % port
owner = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
channel, workflow = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e"
def admin(what, body):
    req = urllib.request.Request(base + "/_admin/" + what, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()
def run(args, stdin=None):
    start = time.monotonic()
    r = subprocess.run([tw, "--relay=" + base] + args, input=stdin, capture_output=True, text=True)
    return time.monotonic() - start, r
def yaml(name):
    return "name: %s\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n" % name
def stored():
    with urllib.request.urlopen(base + "/_admin/events") as f:
        return json.loads(f.read())
def patch_file(i):
    p = os.path.join(tmp, "patch")
    with open(p, "w") as f:
        f.write("--- a\n+++ b\n@@ -1 +1 @@\n-v%d\n+v%d\n" % (i - 1, i))
    return p
def holds(kind, text):
    return any(e["kind"] == kind and text in json.dumps(e) for e in stored())
rows = {
  "mem-set": ([["mem", "set", "x", "v", "--owner", owner]], None,
              lambda i: ["mem", "set", "x", "v%d" % i, "--owner", owner],
              lambda i: run(["mem", "get", "x", "--owner", owner])[1].stdout == "v%d" % i),
  "mem-patch": ([["mem", "set", "p", "v-1\n", "--owner", owner]], None,
                lambda i: ["mem", "patch", "p", "--no-base-hash", "--patch-file", patch_file(i), "--owner", owner],
                lambda i: run(["mem", "get", "p", "--owner", owner])[1].stdout == "v%d\n" % i),
  "mem-rm": ([], lambda i: ["mem", "set", "r", "v%d" % i, "--owner", owner],
             lambda i: ["mem", "rm", "r", "--owner", owner],
             lambda i: "tombstoned: mem/r" in run(["mem", "get", "r", "--owner", owner])[1].stderr),
  "notes-set": ([["notes", "set", "--name", "plan", "--title", "T", "--content", "c"]], None,
                lambda i: ["notes", "set", "--name", "plan", "--content", "c%d" % i],
                lambda i: run(["notes", "get", "--name", "plan", "--author", "me", "--content-only"])[1].stdout == "c%d\n" % i),
  "workflows-update": ([["workflows", "create", "--channel", channel, "--yaml", yaml("W")]], None,
                       lambda i: ["workflows", "update", "--channel", channel, "--workflow", workflow, "--yaml", yaml("S%d" % i)],
                       lambda i: json.loads(run(["workflows", "get", "--workflow", workflow])[1].stdout or "null") is not None
                       and json.loads(run(["workflows", "get", "--workflow", workflow])[1].stdout)["content"] == yaml("S%d" % i)),
  "emoji-set": ([], None,
                lambda i: ["emoji", "set", "--shortcode", "e%d" % i, "--url", "https://e.example/%d.png" % i],
                lambda i: all(holds(30030, "https://e.example/%d.png" % k) for k in range(i + 1))),
  "users-set-profile": ([], None,
                        lambda i: ["users", "set-profile", "--about" if i % 2 else "--name", "p%d" % i],
                        lambda i: holds(0, "\\\"p%d\\\"" % i) and (i == 0 or holds(0, "\\\"p%d\\\"" % (i - 1)))),
}
print("%-18s %6s %7s %9s %9s %8s" % ("family", "delay", "writes", "not exit0", "not shown", "median s"))
for name in families:
    setup, before, write, shows = rows[name]
    admin("clear_faults", {})
    admin("clear", {})
    os.environ["TW_PRIVATE_KEY"] = secrets.token_hex(32)
    if name == "workflows-update":
        # A definition of a known id, as the relay would hold it.
        secs, r = run(["workflows", "create", "--channel", channel, "--yaml", yaml("W")])
        wid = json.loads(r.stdout).get("workflow_id")
        workflow = wid
        setup = []
    for s in setup:
        secs, r = run(s)
        if r.returncode != 0:
            sys.exit("%s setup failed: %s" % (name, r.stderr))
    admin("fault", {"times": 1000000000, "delay_ms": delay})
    failed, unseen, times = 0, 0, []
    for i in range(writes):
        if before:
            secs, r = run(before(i))
            if r.returncode != 0:
                sys.exit("%s: %s" % (name, r.stderr))
        secs, r = run(write(i))
        times.append(secs)
        if r.returncode != 0:
            failed += 1
            print("    write %d: exit %d: %s" % (i, r.returncode, r.stderr.strip()[:200]), flush=True)
        if not shows(i):
            unseen += 1
            print("    write %d: not shown by the next read" % i, flush=True)
    print("%-18s %4dms %7d %9d %9d %8.2f" % (name, delay, writes, failed, unseen, statistics.median(times)), flush=True)
PY
