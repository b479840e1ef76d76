#!/usr/bin/env bash
# Loads GET /ping on a one-worker server from other processes: wrk for the
# throughput ceiling, then the fixed-rate client for latency at RATE req/s.
#   RATE=10000 CONNECTIONS=32 DURATION=10 bench/net/run.sh
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: [RATE=10000] [CONNECTIONS=32] [DURATION=10] [BUILD_DIR=build] bench/net/run.sh
GET /ping on the network layer's bare one-worker server (net_bench_ping_server), loaded from other
processes: wrk for the throughput ceiling (2 threads; 1 for one connection), then net_bench_fixed_rate
for the latency at a fixed rate after 1 s of warm-up. Needs wrk; no PostgreSQL.
  RATE         requests per second of the fixed-rate run: above 0, up to 10000000 (10000)
  CONNECTIONS  connections of each run: 1 to 10000 (32)
  DURATION     seconds of each run: a whole number from 1 to 86400 (10)
  BUILD_DIR    the build folder (build)
Run: bench/net/run.sh
EOF
}
case "${1-}" in
  -h | --help) usage; exit 0 ;;
esac
if [ $# -gt 0 ]; then
  echo "run.sh: unexpected argument '$1': the settings are environment variables (see --help)" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
script=run.sh whole_seconds=1
# shellcheck source=load_settings.sh
. "$root/bench/net/load_settings.sh"
# wrk takes no fewer connections than threads.
threads=$((10#$connections < 2 ? 10#$connections : 2))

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
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
port=$(awk '/^listening on/ {print $3}' "$portfile")
[ -n "$port" ] || { echo "server did not start" >&2; exit 1; }

echo "== wrk: saturating load, $threads threads, $connections connections, ${duration}s"
wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/ping"
echo
echo "== fixed rate: $rate req/s, $connections connections, ${duration}s"
"$client_bin" "$port" "$rate" "$connections" "$duration" 1
