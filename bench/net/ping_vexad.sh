#!/usr/bin/env bash
# GET /ping latency at a fixed rate: vexad (its face service on PostgreSQL)
# against the network layer's bare one-worker ping server. Run under the
# throwaway cluster:
#   scripts/with-test-postgres.sh bench/net/ping_vexad.sh
#   RATE=10000 CONNECTIONS=32 DURATION=10 ...
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: [RATE=10000] [CONNECTIONS=32] [DURATION=10] [BUILD_DIR=build] bench/net/ping_vexad.sh
GET /ping latency at a fixed rate (net_bench_fixed_rate, after 1 s of warm-up): vexad, its face
service on PostgreSQL, against the network layer's bare one-worker ping server (net_bench_ping_server).
Needs vexad built and PostgreSQL: run it under scripts/with-test-postgres.sh.
  RATE         requests per second: above 0, up to 10000000 (10000)
  CONNECTIONS  connections: 1 to 10000 (32)
  DURATION     seconds of each run: above 0, up to 86400 (10)
  BUILD_DIR    the build folder (build)
Run: scripts/with-test-postgres.sh bench/net/ping_vexad.sh
EOF
}
case "${1-}" in
  -h | --help) usage; exit 0 ;;
esac
if [ $# -gt 0 ]; then
  echo "ping_vexad.sh: unexpected argument '$1': the settings are environment variables (see --help)" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
script=ping_vexad.sh whole_seconds=0
# shellcheck source=load_settings.sh
. "$root/bench/net/load_settings.sh"

vexad_bin=$build/sources/vexad/vexad
server_bin=$build/bench/net/net_bench_ping_server
client_bin=$build/bench/net/net_bench_fixed_rate
for bin in "$vexad_bin" "$server_bin" "$client_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build first (scripts/build.sh)" >&2; exit 1; }
done
if [ -z "${VEXA_TEST_PGHOST-}" ] || [ -z "${VEXA_TEST_PGPORT-}" ]; then
  echo "ping_vexad.sh: no PostgreSQL cluster (VEXA_TEST_PGHOST and VEXA_TEST_PGPORT are unset):" \
    "run it under scripts/with-test-postgres.sh" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# Waits for "<pattern><port>" in the log of process `pid` and prints the
# port; gives up when the process has ended.
wait_port() {
  local log=$1 pattern=$2 pid=$3
  for _ in $(seq 1 600); do
    if grep -q "$pattern" "$log"; then
      grep -o "$pattern[0-9]*" "$log" | head -1 | grep -o "[0-9]*$"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "no listener in $log" >&2
  cat "$log" >&2
  return 1
}

"$server_bin" 0 1 >"$work/bare.log" 2>&1 &
bare_pid=$!
pids+=("$bare_pid")
bare_port=$(wait_port "$work/bare.log" "^listening on " "$bare_pid")

# The event channel is left unanswered: the daemon serves HTTP while it waits.
(cd "$work" && exec "$vexad_bin" -p 0 -u vexa_bench --psql vexa_bench --pIp "$VEXA_TEST_PGHOST" \
  --pport "$VEXA_TEST_PGPORT" -d "$work/db/" -m "$work/model/" -g info --wsPort=1 >"$work/vexad.log" 2>&1) &
vexad_pid=$!
pids+=("$vexad_pid")
vexad_port=$(wait_port "$work/vexad.log" "http server listening on 127.0.0.1:" "$vexad_pid")

echo "== bare ping server (port $bare_port): $rate req/s, $connections connections, ${duration}s"
"$client_bin" "$bare_port" "$rate" "$connections" "$duration" 1
echo
echo "== vexad (port $vexad_port): $rate req/s, $connections connections, ${duration}s"
"$client_bin" "$vexad_port" "$rate" "$connections" "$duration" 1
