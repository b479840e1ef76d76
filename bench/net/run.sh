#!/usr/bin/env bash
# Loads GET /ping on a one-worker server from other processes: wrk for the
# throughput ceiling, then the fixed-rate client for latency at RATE req/s.
#   RATE=10000 CONNECTIONS=32 DURATION=10 bench/net/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
rate=${RATE:-10000}
connections=${CONNECTIONS:-32}
duration=${DURATION:-10}
server_bin=$build/bench/net/net_bench_ping_server
client_bin=$build/bench/net/net_bench_fixed_rate
for bin in "$server_bin" "$client_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build first (scripts/build.sh)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk not installed (scripts/install-deps.sh)" >&2; exit 1; }

portfile=$(mktemp)
"$server_bin" 0 1 >"$portfile" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -f "$portfile"' EXIT
for _ in $(seq 1 100); do
  grep -q '^listening on' "$portfile" && break
  sleep 0.05
done
port=$(awk '/^listening on/ {print $3}' "$portfile")
[ -n "$port" ] || { echo "server did not start" >&2; exit 1; }

echo "== wrk: saturating load, 2 threads, $connections connections, ${duration}s"
wrk -t2 -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/ping"
echo
echo "== fixed rate: $rate req/s, $connections connections, ${duration}s"
"$client_bin" "$port" "$rate" "$connections" "$duration" 1
