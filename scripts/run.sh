#!/usr/bin/env bash
# Installs what is missing, builds the programs (not the tests), starts a local PostgreSQL on
# 127.0.0.1:5433 (a cluster kept under $VEXA_PGDATA) and runs vexad in the
# foreground against it. Extra arguments go to vexad (vexad --help lists them);
# with -h or --help among them only vexad's help is printed, and no cluster is
# made, started or touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" run
# A build folder already configured (by the test command, say) is used as it
# is: only the two programs are brought up to date, so nothing built there is
# compiled again. A new one is configured as the test command does (Release),
# without the tests and benchmarks, whose packages the run set-up lacks.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCHMARKS=OFF
fi
cmake --build "$build" --target vexad facedbctl -j "${JOBS:-$(nproc)}"

for arg in "$@"; do
  case $arg in
    -h | --help) exec "$build/sources/vexad/vexad" "$@" ;;
  esac
done

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PGDATA_DIR=${VEXA_PGDATA:-/var/lib/vexa/pgdata}
PGPORT=${VEXA_PGPORT:-5433}

if [ "$(id -u)" -eq 0 ]; then
  as_pg() { runuser -u postgres -- "$@"; }
else
  as_pg() { "$@"; }
fi

if [ ! -f "$PGDATA_DIR/PG_VERSION" ]; then
  mkdir -p "$PGDATA_DIR"
  [ "$(id -u)" -eq 0 ] && chown postgres "$PGDATA_DIR"
  as_pg "$PG_BIN/initdb" -D "$PGDATA_DIR" -U postgres --auth-local=trust --auth-host=trust \
    --encoding=UTF8 --locale=C.UTF-8 >/dev/null
fi
if as_pg "$PG_BIN/pg_ctl" -D "$PGDATA_DIR" status >/dev/null 2>&1; then
  # A cluster left running by an earlier run keeps the port it was started on
  # (line 4 of postmaster.pid); the daemon would wait for ever on another one.
  running_port=$(sed -n 4p "$PGDATA_DIR/postmaster.pid" 2>/dev/null || true)
  if [ -n "$running_port" ] && [ "$running_port" != "$PGPORT" ]; then
    stop="$PG_BIN/pg_ctl -D $PGDATA_DIR stop"
    [ "$(id -u)" -eq 0 ] && stop="runuser -u postgres -- $stop"
    echo "run: the PostgreSQL cluster in $PGDATA_DIR already runs on port $running_port, not on" \
      "port $PGPORT (VEXA_PGPORT): run with VEXA_PGPORT=$running_port, or stop it first ($stop)" >&2
    exit 1
  fi
else
  as_pg "$PG_BIN/pg_ctl" -D "$PGDATA_DIR" -l "$PGDATA_DIR/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$PGPORT -c unix_socket_directories=/tmp" start
fi
echo "run: PostgreSQL on 127.0.0.1:$PGPORT"

# vexad creates its role and database through the cluster's administrative
# role "postgres"; its enrolment databases go below /srv/vexahub (or
# /data/vexahub) when that exists, else below the -d directory.
exec "$build/sources/vexad/vexad" --pport "$PGPORT" "$@"
