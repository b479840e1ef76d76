#!/usr/bin/env bash
# The benchmark programs at their edges, as a user first meets them: each
# answers -h and --help with its usage and exit 0; each refuses bad arguments
# by name with a non-zero exit, and a run that cannot go on says why and exits
# non-zero. None of them dies of a signal, hangs, or leaves anything in its
# temporary folder or in /tmp. Every program built under the given folder
# must have a row below.
#   bench_programs_test.sh <build>/bench <source>/bench
set -uo pipefail
bench=$1
scripts=$2
# The scripts find the programs in the build folder.
export BUILD_DIR=${bench%/bench}

path_of() {
  case $1 in
    *.sh) echo "$scripts/$1" ;;
    *) echo "$bench/$1" ;;
  esac
}
work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-bench-programs.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Programs, by path below the build's bench folder; scripts (*.sh) below the
# source's.
programs=(
  detection/detection_bench
  engine/engine_bench
  event/event_bench
  export/export_bench
  face/face_enroll_db_bench
  face/face_enroll_db_memory
  face/face_eptz_bench
  face/face_roi_bench
  face/face_shard_search_bench
  face/face_sharded_scale_bench
  face/face_tracker_bench
  face/register_images_timing
  face_models/face_models_timing
  net/net_bench_fixed_rate
  net/net_bench_ping_server
  psql/psql_bench
  regroup/regroup_bench
  vexad/face_service_bench
  vexad/face_store_fill
  net/run.sh
  net/ping_vexad.sh
)

# Refused arguments: "program|arguments|text the refusal must name" (the last
# argument when the third field is empty). Arguments are split on blanks.
refused=(
  "detection/detection_bench|abc|"
  "detection/detection_bench|--benchmark_repetitions=-5|"
  "engine/engine_bench|--bogus|"
  "engine/engine_bench|--benchmark_format=fancy|fancy"
  "event/event_bench|-5|"
  "event/event_bench|--log-level|--log-level"
  "event/event_bench|--log-level=loud|loud"
  "event/event_bench|--benchmark_filter=NoSuchBenchmark|NoSuchBenchmark"
  "face/face_enroll_db_bench|--benchmark_min_time=abc|"
  "face/face_eptz_bench|--benchmark_time_unit=hours|hours"
  "face/face_roi_bench|--bogus|"
  "face/face_shard_search_bench|--benchmark_repetitions=abc|"
  "face/face_tracker_bench|0|"
  "face/face_sharded_scale_bench|abc|"
  "face/face_sharded_scale_bench|0|"
  "face/face_sharded_scale_bench|-5|"
  "face/face_sharded_scale_bench|--bogus|"
  "face/face_sharded_scale_bench|1000 0|0"
  "face/face_sharded_scale_bench|1000 10 extra|"
  "psql/psql_bench|--bogus|"
  "psql/psql_bench|abc|"
  "face/face_enroll_db_memory|abc|"
  "face/face_enroll_db_memory|-5|"
  "face/face_enroll_db_memory|0|"
  "face/face_enroll_db_memory|10 rel|"
  "face/face_enroll_db_memory|--bogus|"
  "face/register_images_timing|abc|"
  "face/register_images_timing|0|repetitions"
  "face/register_images_timing|1 2|"
  "face_models/face_models_timing|-5|"
  "face_models/face_models_timing|1000001|"
  "face_models/face_models_timing|--log-level|"
  "net/net_bench_ping_server|abc|"
  "net/net_bench_ping_server|70000|"
  "net/net_bench_ping_server|0 0|workers"
  "net/net_bench_ping_server|--bogus|"
  "net/net_bench_fixed_rate||port"
  "net/net_bench_fixed_rate|abc|"
  "net/net_bench_fixed_rate|1 abc|"
  "net/net_bench_fixed_rate|1 0|rate"
  "net/net_bench_fixed_rate|1 100 0|connections"
  "net/net_bench_fixed_rate|1 100 1 1 -1|warm-up"
  "net/run.sh|extra|"
  "export/export_bench|abc|"
  "export/export_bench|--log-level|"
  "regroup/regroup_bench|-5|"
  "regroup/regroup_bench|--log-level=loud|loud"
  "vexad/face_service_bench|--faces abc|"
  "vexad/face_service_bench|--faces|--faces"
  "vexad/face_service_bench|--faces -5|"
  "vexad/face_service_bench|--faces=0|--faces"
  "vexad/face_service_bench|--mode fast|"
  "vexad/face_service_bench|--startup-only 2|--startup-only"
  "vexad/face_service_bench|--role r|--role"
  "vexad/face_service_bench|--faces 2000 extra|"
  "vexad/face_store_fill|--faces abc|"
  "vexad/face_store_fill|--threads 0|--threads"
  "vexad/face_store_fill|--host h --port 70000|"
  "vexad/face_store_fill|--host h|--port"
  "vexad/face_store_fill|--bogus|"
  "psql/psql_bench|--benchmark_repetitions=-1|"
)

# Runs that cannot go on: "program|environment|arguments|text the reason must
# hold". The environment is NAME=VALUE words, empty for none.
failing=(
  "face/face_sharded_scale_bench|TMPDIR=/nonexistent|20 1|/nonexistent"
  "detection/detection_bench|TMPDIR=/nonexistent|--benchmark_filter=YoloXRun|/nonexistent"
  "engine/engine_bench|TMPDIR=/nonexistent|--benchmark_filter=EngineRun|/nonexistent"
  "face/face_enroll_db_memory|TMPDIR=/nonexistent|10|/nonexistent"
  "face/register_images_timing|TMPDIR=/nonexistent||/nonexistent"
  "face_models/face_models_timing|TMPDIR=/nonexistent|1|/nonexistent"
  "net/net_bench_fixed_rate||1|127.0.0.1:1"
  "net/run.sh|RATE=abc||RATE"
  "net/run.sh|CONNECTIONS=0||CONNECTIONS"
  "net/ping_vexad.sh|||with-test-postgres.sh"
  "export/export_bench|||with-test-postgres.sh"
  "regroup/regroup_bench|||with-test-postgres.sh"
  "vexad/face_service_bench||--faces 20|with-test-postgres.sh"
  "vexad/face_store_fill||--faces 10|with-test-postgres.sh"
  "psql/psql_bench||--benchmark_min_time=0.01|with-test-postgres.sh"
  "export/export_bench|VEXA_TEST_PGHOST=127.0.0.1 VEXA_TEST_PGPORT=1 TMPDIR=/nonexistent||/nonexistent"
  "vexad/face_service_bench|VEXA_TEST_PGHOST=127.0.0.1 VEXA_TEST_PGPORT=1 TMPDIR=/nonexistent|--faces 20|/nonexistent"
)

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The daemon's log files, and the programs' folders should one be made in
# /tmp rather than in $TMPDIR (vexa-engine-bench.*, vexa-face-scale-*, ...).
tmp_leftovers() {
  ls -d /tmp/cv_log_rotate.log /tmp/sys_log_rotate.log /tmp/vexa-*-bench[.-]* /tmp/vexa-face-* 2>/dev/null | sort
}
before=$(tmp_leftovers)

run_count=0
# run <program path> <environment words> <arguments...>: runs it with a
# private temporary folder and no PostgreSQL cluster; sets status and out.
run() {
  local program=$1 environment=$2
  shift 2
  run_count=$((run_count + 1))
  local tmp=$work/tmp.$run_count
  mkdir "$tmp"
  # shellcheck disable=SC2086
  out=$(env -u VEXA_TEST_PGHOST -u VEXA_TEST_PGPORT TMPDIR="$tmp" $environment \
    timeout --kill-after=10 60 "$program" "$@" 2>&1 </dev/null)
  status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "$program $*: still running after 60 s"
  elif [ "$status" -gt 128 ]; then
    fail "$program $*: killed by signal $((status - 128))"
  fi
  if [ -n "$(ls -A "$tmp")" ]; then
    fail "$program $*: left $(ls -A "$tmp" | tr '\n' ' ')in its temporary folder"
  fi
  rm -rf "$tmp"
  local after new
  after=$(tmp_leftovers)
  new=$(comm -13 <(echo "$before") <(echo "$after"))
  [ -z "$new" ] || fail "$program $*: left in /tmp: $(tr '\n' ' ' <<<"$new")"
  before=$after
}

# Every built program has a row. (No pipe into grep -q: its early exit
# would fail the writer under pipefail.)
declare -A listed
for name in "${programs[@]}"; do
  listed[$name]=1
done
while IFS= read -r built; do
  name=${built#"$bench"/}
  [ -n "${listed[$name]-}" ] || fail "$name is built but has no row here"
done < <(find "$bench" -path '*/CMakeFiles' -prune -o -type f -perm -u+x -print | sort)

for name in "${programs[@]}"; do
  program=$(path_of "$name")
  if [ ! -x "$program" ]; then
    echo "skip: $name is not built"
    continue
  fi
  for help in --help -h; do
    run "$program" "" "$help"
    [ "$status" -eq 0 ] || fail "$name $help: exit $status"
    grep -q "^Run: " <<<"$out" || fail "$name $help: no usage ('Run: ...') in: ${out:0:300}"
  done
done

for row in "${refused[@]}"; do
  IFS='|' read -r name arguments named <<<"$row"
  program=$(path_of "$name")
  [ -x "$program" ] || continue
  # shellcheck disable=SC2086
  set -- $arguments
  named=${named:-${!#}}
  run "$program" "" "$@"
  [ "$status" -ne 0 ] || fail "$name $arguments: accepted (exit 0)"
  grep -qF -- "$named" <<<"$out" || fail "$name $arguments: the refusal does not name '$named': ${out:0:300}"
done

for row in "${failing[@]}"; do
  IFS='|' read -r name environment arguments reason <<<"$row"
  program=$(path_of "$name")
  [ -x "$program" ] || continue
  # shellcheck disable=SC2086
  set -- $arguments
  run "$program" "$environment" "$@"
  [ "$status" -ne 0 ] || fail "$name $arguments ($environment): reported success"
  grep -qF -- "$reason" <<<"$out" || fail "$name $arguments ($environment): no '$reason' in: ${out:0:300}"
done

echo "$run_count runs, $failures failures"
[ "$failures" -eq 0 ]
