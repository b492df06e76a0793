#!/bin/sh
# Cancelled view_image calls of tw-dev-mcp:
#   bench/dev_mcp/dev_mcp_image_cancel.sh [BUILD_DIR] [BASELINE_BINARY]
# (TW_DEV_MCP=path: that binary instead of BUILD_DIR's; LOOPS=n: cancelled
# decodes of the long run, 50 by default, 0 to skip it.)
# Under `taskset -c 0` and `taskset -c 0,1`, for each binary: one
# view_image of an 8192x8192 PNG alone (its own decode time); then two of
# it, cancelled 1 s after they were sent, and the server's CPU use (utime +
# stime from /proc/PID/stat) in the two seconds after the cancel; when the
# two were answered; and then a third view_image of it, sent 2 s after the
# cancel, and how long it took to be answered.
# The long run (this binary only, two CPUs): LOOPS calls, each cancelled
# 0.05 to 1.5 s after it was sent, and every 10 calls the server's resident
# size, threads, descriptors and libvips temporary files.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
PYTHONPATH="$here" python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "${2:-}" "${LOOPS:-50}" <<'PY'
import json, os, random, sys, tempfile, time
prog, baseline, loops = sys.argv[1], sys.argv[2], int(sys.argv[3])
from dev_mcp_common import Server, png, call

TICK = os.sysconf("SC_CLK_TCK")


def cancel(i):
    return json.dumps({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": i}}) + "\n"


class Watched(Server):
    """The server, and what it holds: CPU time, resident size, threads,
    descriptors and libvips temporary files."""

    def __init__(self, binary, tmp, cpus):
        super().__init__(binary, tmp, cpus)
        self.tmp = tmp

    def cpu(self):
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def status(self, key):
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])

    def temp_files(self):
        on_disk = sum(1 for n in os.listdir(self.tmp) if n.startswith("vips-"))
        held = 0
        for fd in os.listdir(f"/proc/{self.p.pid}/fd"):
            try:
                held += os.path.basename(os.readlink(f"/proc/{self.p.pid}/fd/{fd}")).startswith("vips-")
            except OSError:
                pass
        return on_disk, held, len(os.listdir(f"/proc/{self.p.pid}/fd"))


def measure(binary, tmp, cpus):
    s = Watched(binary, tmp, cpus)
    t = s.send(call(1, "view_image", {"source": "big.png"}))
    alone = s.wait(1) - t
    s.send(call(2, "view_image", {"source": "big.png"}) + call(3, "view_image", {"source": "big.png"}))
    time.sleep(1)
    cancelled = s.send(cancel(2) + cancel(3))
    samples = [(cancelled, s.cpu())]
    while samples[-1][0] < cancelled + 2:
        time.sleep(0.1)
        samples.append((time.perf_counter(), s.cpu()))
    def use(a, b):
        # CPU seconds per second in [a, b) s after the cancel, from the samples.
        inside = [x for x in samples if a <= x[0] - cancelled <= b + 0.05]
        return (inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0])
    third_sent = s.send(call(4, "view_image", {"source": "big.png"}))
    third = s.wait(4) - third_sent
    answers = [(s.wait(i) - cancelled, s.text[i]) for i in (2, 3)]
    s.close()
    return alone, use(0, 1), use(1, 2), answers, third


def long_run(binary, tmp, n):
    s = Watched(binary, tmp, "0,1")
    s.wait(0)
    t = s.send(call(1, "view_image", {"source": "big.png"}))
    s.wait(1)
    print(f"{'calls':>6} {'rss':>9} {'threads':>8} {'fds':>5} {'temp files':>11} {'held':>5} {'answers':>10}")
    def row(k, answers):
        on_disk, held, fds = s.temp_files()
        print(f"{k:6} {s.status('VmRSS') / 1024:7.0f}MB {s.status('Threads'):8} {fds:5} {on_disk:11} {held:5} "
              f"{answers:>10}", flush=True)
    row(0, "")
    rng = random.Random(7)
    kinds = {}
    for k in range(1, n + 1):
        i = 100 + k
        s.send(call(i, "view_image", {"source": "big.png"}))
        time.sleep(rng.uniform(0.05, 1.5))
        s.send(cancel(i))
        s.wait(i)
        kinds[s.text[i]] = kinds.get(s.text[i], 0) + 1
        if k % 10 == 0 or k == n:
            row(k, " ".join(f"{v} {t}" for t, v in sorted(kinds.items())))
            kinds = {}
    time.sleep(2)
    row(n, "2 s later")
    s.close()


with tempfile.TemporaryDirectory() as tmp:
    png(os.path.join(tmp, "big.png"), 8192, 8192)
    binaries = [("this", prog)] + ([("baseline", baseline)] if baseline else [])
    print("view_image of an 8192x8192 PNG: alone; then two cancelled 1 s after they were sent (CPU use after the "
          "cancel, in CPUs, and when they were answered); then a third, sent 2 s after the cancel:")
    print(f"{'cpus':5} {'binary':9} {'alone':>7} {'cpu 0-1 s':>10} {'cpu 1-2 s':>10} {'cancelled answered':>30} "
          f"{'third':>7}")
    for cpus in ("0", "0,1"):
        for label, binary in binaries:
            alone, first, second, answers, third = measure(binary, tmp, cpus)
            shown = ", ".join(f"{t:.2f}s ({text})" for t, text in answers)
            print(f"{cpus:5} {label:9} {alone:6.1f}s {first:10.2f} {second:10.2f} {shown:>30} {third:6.1f}s",
                  flush=True)
    if loops > 0:
        print(f"\n{loops} calls, each cancelled 0.05 to 1.5 s after it was sent (this binary, cpus 0,1):")
        long_run(prog, tmp, loops)
PY
