#!/usr/bin/env bash
# GET /ping latency at a fixed rate: vexad (its face service on PostgreSQL)
# against the network layer's bare one-worker ping server. Run under the
# throwaway cluster:
#   scripts/with-test-postgres.sh bench/net/ping_vexad.sh
#   RATE=10000 CONNECTIONS=32 DURATION=10 ...
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
rate=${RATE:-10000}
connections=${CONNECTIONS:-32}
duration=${DURATION:-10}
vexad_bin=$build/sources/vexad/vexad
server_bin=$build/bench/net/net_bench_ping_server
client_bin=$build/bench/net/net_bench_fixed_rate
for bin in "$vexad_bin" "$server_bin" "$client_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build first (scripts/build.sh)" >&2; exit 1; }
done
: "${VEXA_TEST_PGPORT:?run under scripts/with-test-postgres.sh}"

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# Waits for "<pattern><port>" in a log and prints the port.
wait_port() {
  local log=$1 pattern=$2
  for _ in $(seq 1 600); do
    if grep -q "$pattern" "$log"; then
      grep -o "$pattern[0-9]*" "$log" | head -1 | grep -o "[0-9]*$"
      return 0
    fi
    sleep 0.1
  done
  echo "no listener in $log" >&2
  cat "$log" >&2
  return 1
}

"$server_bin" 0 1 >"$work/bare.log" 2>&1 &
pids+=($!)
bare_port=$(wait_port "$work/bare.log" "^listening on ")

# The event channel is left unanswered: the daemon serves HTTP while it waits.
(cd "$work" && exec "$vexad_bin" -p 0 -u vexa_bench --psql vexa_bench --pIp "$VEXA_TEST_PGHOST" \
  --pport "$VEXA_TEST_PGPORT" -d "$work/db/" -m "$work/model/" -g info --wsPort=1 >"$work/vexad.log" 2>&1) &
pids+=($!)
vexad_port=$(wait_port "$work/vexad.log" "http server listening on 127.0.0.1:")

echo "== bare ping server (port $bare_port): $rate req/s, $connections connections, ${duration}s"
"$client_bin" "$bare_port" "$rate" "$connections" "$duration" 1
echo
echo "== vexad (port $vexad_port): $rate req/s, $connections connections, ${duration}s"
"$client_bin" "$vexad_port" "$rate" "$connections" "$duration" 1
