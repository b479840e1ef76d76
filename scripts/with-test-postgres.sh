#!/usr/bin/env bash
# Runs a command against a throwaway PostgreSQL 15 cluster:
#   scripts/with-test-postgres.sh <command> [args...]
# The cluster listens on 127.0.0.1 only (a random free port from 20000), trusts local
# connections, and is stopped and removed when the command ends, whatever its
# status. The command sees VEXA_TEST_PGHOST, VEXA_TEST_PGPORT and
# VEXA_TEST_PGADMIN (the administrative role).
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
if [ ! -x "$PG_BIN/initdb" ]; then
  echo "with-test-postgres: $PG_BIN/initdb not found (install postgresql-15)" >&2
  exit 1
fi

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A random start below the ephemeral port range: parallel runs rarely meet, and
# while a restart test has the server stopped no other cluster or outgoing
# connection is likely to take its port.
port=${VEXA_TEST_PGPORT_WANTED:-$((20000 + RANDOM % 10000))}

workdir=$(mktemp -d /tmp/vexa-pg.XXXXXX)
chmod 755 "$workdir"
datadir="$workdir/data"

# PostgreSQL refuses to run as root; run it as the postgres OS user then.
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || useradd --system --home /var/lib/postgresql postgres
  chown postgres "$workdir"
  as_pg() { runuser -u postgres -- "$@"; }
else
  as_pg() { "$@"; }
fi

cleanup() {
  as_pg "$PG_BIN/pg_ctl" -D "$datadir" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$workdir"
}
trap cleanup EXIT INT TERM

as_pg "$PG_BIN/initdb" -D "$datadir" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 >"$workdir/initdb.log" 2>&1 \
  || { cat "$workdir/initdb.log" >&2; exit 1; }

cat >"$datadir/pg_hba.conf" <<HBA
local all all trust
host  all all 127.0.0.1/32 trust
HBA

# Another run may grab the same port between the check and the start: retry
# on the next free port.
started=0
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  while port_in_use "$port"; do port=$((port + 1)); done
  if as_pg "$PG_BIN/pg_ctl" -D "$datadir" -l "$workdir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$workdir -c fsync=off -c max_connections=200" \
      start >/dev/null 2>&1; then
    started=1
    break
  fi
  port=$((port + 1))
done
if [ "$started" -ne 1 ]; then
  cat "$workdir/server.log" >&2 || true
  exit 1
fi

echo "with-test-postgres: cluster on 127.0.0.1:$port ($datadir)"
export VEXA_TEST_PGHOST=127.0.0.1
export VEXA_TEST_PGPORT=$port
export VEXA_TEST_PGADMIN=postgres
export VEXA_TEST_PGDATA=$datadir
export VEXA_TEST_PGBIN=$PG_BIN
export VEXA_TEST_PGSOCKDIR=$workdir
set +e
"$@"
status=$?
set -e
exit $status
