# Sourced by the bench scripts: a scratch folder $tmp that goes at exit with
# every process named in $bench_pids, and start_fake_relay COMMAND [ARGS...],
# which starts a tw-fake-relay there and sets $port to the port it prints.
tmp=$(mktemp -d)
bench_pids=
bench_cleanup() {
  for pid in $bench_pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap bench_cleanup EXIT INT TERM

start_fake_relay() {
  "$@" >"$tmp/relay.out" &
  bench_pids="$bench_pids $!"
  for _ in $(seq 200); do
    [ -s "$tmp/relay.out" ] && break
    sleep 0.05
  done
  port=$(head -n 1 "$tmp/relay.out")
  [ -n "$port" ] || { echo "tw-fake-relay printed no port" >&2; exit 1; }
}
