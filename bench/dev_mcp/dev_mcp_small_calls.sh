#!/bin/sh
# Small tool calls of tw-dev-mcp while images decode, on few CPUs:
#   bench/dev_mcp/dev_mcp_small_calls.sh [BUILD_DIR] [BASELINE_BINARY]
# (TW_DEV_MCP=path: that binary instead of BUILD_DIR's; BUSY=0: skip the
# runs beside busy loops.)
# Two view_image calls of an 8192x8192 PNG in one write; while they run, a
# read_file of a 1 KiB file and a 6 byte str_replace are sent every 250 ms.
# Prints, for each binary under `taskset -c 0` and `taskset -c 0,1`, idle
# and beside one busy loop per CPU, how long those calls took to be
# answered (median and max) and when the two decodes were answered.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
PYTHONPATH="$here" python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "${2:-}" "${BUSY:-1}" <<'PY'
import os, statistics, subprocess, sys, tempfile, time
prog, baseline, busy = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
from dev_mcp_common import Server, png, call

def burners(cpus, n):
    # Busy loops on the server's CPUs; ended below, whatever happens.
    return [subprocess.Popen(["taskset", "-c", cpus, "sh", "-c", "while :; do :; done"]) for _ in range(n)]

def measure(binary, tmp, cpus, loaded):
    hogs = burners(cpus, len(cpus.split(","))) if loaded else []
    try:
        s = Server(binary, tmp, cpus)
        start = s.send(call(1, "view_image", {"source": "big.png"}) + call(2, "view_image", {"source": "big.png"}))
        sent, k, flip = {}, 100, 0
        # Every 250 ms while the decodes run; bounded by count as well.
        while (1 not in s.seen or 2 not in s.seen) and k < 100 + 2 * 2400:
            old, new = ("aaaaaa", "bbbbbb") if flip == 0 else ("bbbbbb", "aaaaaa")
            flip ^= 1
            t = s.send(call(k, "read_file", {"path": "small.txt"}) +
                       call(k + 1, "str_replace", {"path": "edit.txt", "old_str": old, "new_str": new}))
            sent[k], sent[k + 1] = ("read", t), ("edit", t)
            k += 2
            time.sleep(0.25)
        decoded = [s.wait(i) - start for i in (1, 2)]
        waits = {"read": [], "edit": []}
        for i, (kind, t) in sent.items():
            got = s.wait(i)
            waits[kind].append(got - t)
        s.close()
        return waits, decoded
    finally:
        for h in hogs: h.kill(); h.wait()

with tempfile.TemporaryDirectory() as tmp:
    png(os.path.join(tmp, "big.png"), 8192, 8192)
    with open(os.path.join(tmp, "small.txt"), "w") as f:
        f.write("".join("line %04d of a small file, some words\n" % i for i in range(26)))
    with open(os.path.join(tmp, "edit.txt"), "w") as f: f.write("x aaaaaa y\n")
    binaries = [("this", prog)] + ([("baseline", baseline)] if baseline else [])
    print(f"read_file of {os.path.getsize(os.path.join(tmp, 'small.txt'))} bytes and a 6 byte str_replace every "
          f"250 ms during two view_image calls of an 8192x8192 PNG:")
    print(f"{'cpus':5} {'load':6} {'binary':9} {'read median':>12} {'read max':>9} {'edit median':>12} "
          f"{'edit max':>9} {'calls':>6} {'decodes answered':>17}")
    for cpus in ("0", "0,1"):
        for loaded in ([False, True] if busy else [False]):
            for label, binary in binaries:
                waits, decoded = measure(binary, tmp, cpus, loaded)
                r, e = waits["read"], waits["edit"]
                print(f"{cpus:5} {'busy' if loaded else 'idle':6} {label:9} {statistics.median(r) * 1000:10.0f}ms "
                      f"{max(r) * 1000:7.0f}ms {statistics.median(e) * 1000:10.0f}ms {max(e) * 1000:7.0f}ms "
                      f"{len(r) + len(e):6} {decoded[0]:7.1f}s {decoded[1]:7.1f}s", flush=True)
PY
