#!/usr/bin/env bash
# A loaded machine to run tests on, to find waits that only hold on an idle one:
#   bench/busy_machine.sh [-c CPUS] [-n LOOPS_PER_CORE] [-b BUILD_DIR] [-u UNIT] [-- COMMAND...]
# Starts, on the CPUs listed (taskset form, e.g. "6,7"; default all):
#   - LOOPS_PER_CORE busy shell loops per CPU (default 2);
#   - one loop that keeps starting short processes;
#   - one loop per two CPUs compiling the first unit of BUILD_DIR/compile_commands.json
#     whose file name holds UNIT (default "tw_harness_service.dir/", the
#     harness's service library as one unity unit) with the build's own
#     command, without ccache, so every round really compiles.
# With a COMMAND, runs it (not pinned: pin it yourself, e.g. with taskset) under
# the load and stops the load when it ends, with its exit status; without one,
# keeps the load until interrupted. Everything started is stopped on exit or on
# a signal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cpus=""
per_core=2
build="$here/../build"
unit="tw_harness_service.dir/"
while getopts "c:n:b:u:" opt; do
  case $opt in
    c) cpus=$OPTARG ;;
    n) per_core=$OPTARG ;;
    b) build=$OPTARG ;;
    u) unit=$OPTARG ;;
    *) sed -n '2,14p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift

# The CPUs as a list of numbers ("6,7", "4-7", "0,2-3").
expand_cpus() {
  local out=() part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      for ((c = ${part%-*}; c <= ${part#*-}; c++)); do out+=("$c"); done
    else
      out+=("$part")
    fi
  done
  echo "${out[@]}"
}
if [ -n "$cpus" ]; then
  read -ra cpu_list <<<"$(expand_cpus "$cpus")"
  pin=(taskset -c "$cpus")
else
  read -ra cpu_list <<<"$(seq 0 $(($(nproc) - 1)) | tr '\n' ' ')"
  pin=()
fi
ncpu=${#cpu_list[@]}

# The compile command of the unit, ccache left out, its output thrown away.
build=$(cd "$build" && pwd)
compile=$(python3 - "$build/compile_commands.json" "$unit" <<'PY'
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
want = sys.argv[2]
for e in entries:
    if want in e["file"]:
        args = e.get("arguments") or shlex.split(e["command"])
        if args and args[0].endswith("ccache"):
            args = args[1:]
        out = []
        skip = False
        for a in args:
            if skip:
                skip = False
                continue
            if a == "-o":
                skip = True
                continue
            if a in ("-MD", "-MMD") or a.startswith("-MF") or a.startswith("-MT") or a.startswith("-MQ"):
                if a in ("-MF", "-MT", "-MQ"):
                    skip = True
                continue
            out.append(a)
        print("cd " + shlex.quote(e["directory"]) + " && " + " ".join(shlex.quote(a) for a in out) + " -o /dev/null")
        break
else:
    sys.exit("no compile command for " + want)
PY
)

pids=()  # loads, each the leader of its own process group
waiting=""  # the command run under the load, or the idle sleep
stop() {
  trap - EXIT INT TERM HUP
  [ -n "$waiting" ] && kill -TERM "$waiting" 2>/dev/null
  # End each load's group, so a compiler or a short process it started goes
  # with it.
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}" $waiting; do wait "$p" 2>/dev/null || true; done
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM HUP

set -m
for ((i = 0; i < ncpu * per_core; i++)); do
  "${pin[@]}" bash -c 'while :; do :; done' &
  pids+=($!)
done
"${pin[@]}" bash -c 'while :; do /bin/true; /bin/sh -c : ; done' &
pids+=($!)
for ((i = 0; i < (ncpu + 1) / 2; i++)); do
  "${pin[@]}" bash -c "while :; do $compile 2>/dev/null || true; done" &
  pids+=($!)
done
set +m
echo "busy_machine: ${#pids[@]} loads on CPUs ${cpu_list[*]} ($((ncpu * per_core)) busy, 1 churn, $(((ncpu + 1) / 2)) compiling $unit)" >&2

# Waited for in the background, so a signal stops everything at once.
if (($#)); then
  "$@" &
  waiting=$!
  status=0
  wait "$waiting" || status=$?
  waiting=""
  exit "$status"
fi
while :; do
  sleep 3600 &
  waiting=$!
  wait "$waiting" || true
done
