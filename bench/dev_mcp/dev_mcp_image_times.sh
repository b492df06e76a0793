#!/bin/sh
# How long view_image takes, call after call, for a small PNG (passed
# through) and a 2048x2048 JPEG (decoded, scaled to 1568 and re-encoded):
#   bench/dev_mcp/dev_mcp_image_times.sh [BUILD_DIR] [BASELINE_BINARY]
# (TW_DEV_MCP=path: that binary instead of BUILD_DIR's; CALLS=n: calls of
# each image, 20 by default; CPUS=list: the servers' CPUs in taskset's
# form, "0,1" by default, e.g. CPUS=0 for one; ROUNDS=n: the binaries take
# turns n times, 1 by default, so a load that comes and goes falls on both.)
# Run it under bench/busy_machine.sh for a busy machine.
# Prints, for each binary on `taskset -c CPUS`, the first call's time and
# the median and max of the calls after it, one call at a time.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
[ -n "${TW_DEV_MCP:-}" ] || cmake --build "$build" --target tw-dev-mcp >/dev/null
PYTHONPATH="$here" python3 - "${TW_DEV_MCP:-$build/src/programs/tw-dev-mcp}" "${2:-}" "${CALLS:-20}" "${CPUS:-0,1}" \
  "${ROUNDS:-1}" <<'PY'
import base64, json, os, statistics, subprocess, sys, tempfile
prog, baseline, calls, cpus, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
from dev_mcp_common import Server, png, call, init


def times(binary, tmp, source):
    s = Server(binary, tmp, cpus)
    out = []
    for k in range(calls + 1):
        t = s.send(call(k + 1, "view_image", {"source": source}))
        got = s.wait(k + 1)
        assert s.text[k + 1] == "image", s.text[k + 1]
        out.append(got - t)
    s.close()
    return out[0], out[1:]


with tempfile.TemporaryDirectory() as tmp:
    png(os.path.join(tmp, "small.png"), 300, 200)
    # The JPEG: the server's own re-encoding of a 4096x4096 PNG at 2048.
    png(os.path.join(tmp, "src4096.png"), 4096, 4096)
    p = subprocess.Popen([prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=tmp,
                         env=dict(os.environ, TMPDIR=tmp))
    p.stdin.write((init + call(1, "view_image", {"source": "src4096.png", "max_dim": 2048})).encode())
    p.stdin.flush()
    for line in p.stdout:
        m = json.loads(line)
        if m.get("id") == 1:
            with open(os.path.join(tmp, "big.jpg"), "wb") as f:
                f.write(base64.b64decode(m["result"]["content"][1]["data"]))
            break
    p.stdin.close(); p.wait()
    binaries = [("this", prog)] + ([("baseline", baseline)] if baseline else [])
    print(f"view_image, one call at a time, {calls} calls after the first, cpus {cpus}, {rounds} round(s):")
    print(f"{'image':28} {'binary':9} {'first':>8} {'median':>8} {'max':>8}")
    for source, label_ in (("small.png", "300x200 PNG (passed through)"), ("big.jpg", "2048x2048 JPEG (to 1568)")):
        medians = {}
        for r in range(rounds):
            for label, binary in binaries:
                first, rest = times(binary, tmp, source)
                medians.setdefault(label, []).append(statistics.median(rest))
                print(f"{label_:28} {label:9} {first * 1000:6.1f}ms {statistics.median(rest) * 1000:6.1f}ms "
                      f"{max(rest) * 1000:6.1f}ms", flush=True)
        if baseline:
            this, base = statistics.median(medians["this"]), statistics.median(medians["baseline"])
            print(f"{label_:28} this/baseline, median of the rounds' medians: {this * 1000:.1f}ms / "
                  f"{base * 1000:.1f}ms = {this / base:.2f}x", flush=True)
PY
