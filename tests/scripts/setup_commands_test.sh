#!/usr/bin/env bash
# The README's two set-up commands share one build folder: the run command
# configures a new folder as the test command does (one build type) and leaves
# a configured one as it is, building only its two programs, so that either
# command after the other compiles nothing again. Asked for vexad's help, the
# run command touches no cluster. It stops when a cluster it started earlier
# runs on another port than the one asked for, and CI's entry point builds with
# the project's warnings as errors, a user's test command without. The package
# step keeps apt's output in a log and shows its end only on a failure. The
# project's scripts run as they are, copied; cmake, ctest, PostgreSQL, vexad,
# apt and the package install are stand-ins, most of them recording their calls.
set -euo pipefail
src=$1
work=$(mktemp -d /tmp/vexa-scripts.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # PostgreSQL's stand-ins run as the postgres user under root

root=$work/root
mkdir -p "$root/scripts" "$work/bin" "$work/pg"
cp "$src"/scripts/*.sh "$root/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/install-deps.sh"

export CALLS=$work/calls
: >"$CALLS"
chmod 666 "$CALLS"  # written by PostgreSQL's stand-ins too
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >>"$CALLS"
while [ $# -gt 0 ]; do
  if [ "$1" = -B ]; then mkdir -p "$2" && touch "$2/CMakeCache.txt"; fi
  shift
done
EOF
printf '#!/bin/sh\necho "ctest $*" >>"$CALLS"\n' >"$work/bin/ctest"
# initdb makes its data folder. pg_ctl's start writes postmaster.pid with the
# port it was given on line 4, as PostgreSQL does, stop removes it, and status
# says a cluster runs while it is there.
printf '#!/bin/sh\necho "initdb $*" >>"$CALLS"\nwhile [ $# -gt 0 ]; do [ "$1" = -D ] && mkdir -p "$2"; shift; done\nexit 0\n' >"$work/pg/initdb"
cat >"$work/pg/pg_ctl" <<'EOF'
#!/bin/sh
echo "pg_ctl $*" >>"$CALLS"
while [ $# -gt 0 ]; do
  case $1 in
    -D) data=$2; shift ;;
    -o) options=$2; shift ;;
    status | start | stop) action=$1 ;;
  esac
  shift
done
case $action in
  status) [ -f "$data/postmaster.pid" ] || exit 3 ;;
  start) printf '1\n%s\n0\n%s\n' "$data" "$(echo "$options" | sed -n 's/.*-c port=\([0-9]*\).*/\1/p')" >"$data/postmaster.pid" ;;
  stop) rm -f "$data/postmaster.pid" ;;
esac
exit 0
EOF
chmod 755 "$work"/bin/* "$work"/pg/* "$root"/scripts/*.sh

export PATH=$work/bin:$PATH PG_BIN=$work/pg VEXA_PGDATA=$work/pgdata JOBS=2

failed=0
fail() {
  echo "FAIL: $*" >&2
  sed 's/^/  call: /' "$CALLS" >&2
  failed=1
}

# A build folder with the vexad stand-in where the run command starts it.
new_build() {
  mkdir -p "$work/$1/sources/vexad"
  printf '#!/bin/sh\necho "vexad $*" >>"$CALLS"\n' >"$work/$1/sources/vexad/vexad"
  chmod 755 "$work/$1/sources/vexad/vexad"
  echo "$work/$1"
}

configure_lines() { grep -E '^cmake .*-S ' "$CALLS" || true; }

# The test command, then the run command.
build=$(new_build first)
: >"$CALLS"
BUILD_DIR=$build bash "$root/scripts/test.sh" >/dev/null
test_configure=$(configure_lines)
[ "$(echo "$test_configure" | grep -c .)" -eq 1 ] || fail "the test command configures once"
case $test_configure in
  *-DVEXA_BUILD_TESTS=ON*) ;;
  *) fail "the test command switches the tests on: $test_configure" ;;
esac
case $test_configure in
  *WARNING_AS_ERROR*) fail "a user's test command does not stop on a warning: $test_configure" ;;
esac
grep -q '^ctest ' "$CALLS" || fail "the test command runs ctest"
: >"$CALLS"
BUILD_DIR=$build bash "$root/scripts/run.sh" -g debug >/dev/null
expected="cmake --build $build --target vexad facedbctl -j 2"
[ "$(grep -v -e '^initdb ' -e '^pg_ctl ' "$CALLS")" = "$expected
vexad --pport 5433 -g debug" ] || fail "after the test command, the run command builds only its programs"

# vexad's help, alone or among other arguments, on a machine without a cluster:
# the programs are built, then only the help runs.
for args in "-h" "--help" "-g debug --help"; do
  rm -rf "$VEXA_PGDATA"
  : >"$CALLS"
  # shellcheck disable=SC2086
  BUILD_DIR=$build bash "$root/scripts/run.sh" $args >/dev/null
  [ "$(cat "$CALLS")" = "$expected
vexad $args" ] || fail "run.sh $args prints vexad's help and touches no cluster"
  [ ! -e "$VEXA_PGDATA" ] || fail "run.sh $args makes no cluster folder"
done

# The run command on a new folder, then the test command.
build=$(new_build second)
: >"$CALLS"
BUILD_DIR=$build bash "$root/scripts/run.sh" >/dev/null
run_configure=$(configure_lines)
grep -q "^cmake --build $build --target vexad facedbctl " "$CALLS" || fail "the run command builds its programs"
case $run_configure in
  *-DVEXA_BUILD_TESTS=OFF*) ;;
  *) fail "the run command configures a new folder without the tests: $run_configure" ;;
esac
build_type() { grep -o -- '-DCMAKE_BUILD_TYPE=[^ ]*' <<<"$1" || true; }
[ -n "$(build_type "$run_configure")" ] && [ "$(build_type "$run_configure")" = "$(build_type "$test_configure")" ] ||
  fail "both commands use one build type: '$(build_type "$run_configure")' and '$(build_type "$test_configure")'"

# The cluster started above runs on 5433: the run command asked for another
# port stops at once, naming both, where the daemon would wait for ever.
: >"$CALLS"
if message=$(BUILD_DIR=$build VEXA_PGPORT=5999 bash "$root/scripts/run.sh" -g debug 2>&1 >/dev/null); then
  fail "the run command goes on with the cluster on another port"
fi
grep -q '^vexad ' "$CALLS" && fail "the daemon is started on a port where no cluster listens"
case $message in
  *5433*5999*) ;;
  *) fail "the refusal names the cluster's port and the one asked for: $message" ;;
esac
: >"$CALLS"
BUILD_DIR=$build VEXA_PGPORT=5433 bash "$root/scripts/run.sh" -g debug >/dev/null
grep -q '^vexad --pport 5433 -g debug$' "$CALLS" || fail "the run command starts the daemon on the cluster's own port"

# CI runs the test command with the project's own warnings as errors.
mkdir -p "$root/.ci"
cp "$src/.ci/run" "$root/.ci/run"
build=$(new_build third)
: >"$CALLS"
BUILD_DIR=$build bash "$root/.ci/run" >/dev/null
case $(configure_lines) in
  *-DVEXA_BUILD_TESTS=ON*-DCMAKE_COMPILE_WARNING_AS_ERROR=ON*) ;;
  *) fail "CI configures the test build with warnings as errors: $(configure_lines)" ;;
esac

# The package step, run as root on a machine without the packages: a few lines
# of its own on the console, apt's and dpkg's output in its log, and on a
# failure the end of that log and a non-zero status.
mkdir -p "$work/apt"
printf '#!/bin/sh\necho 0\n' >"$work/apt/id"
printf '#!/bin/sh\nexit 1\n' >"$work/apt/dpkg-query"
cat >"$work/apt/apt-get" <<'EOF'
#!/bin/sh
[ "$1" = update ] && exit 0
i=0
while [ $i -lt 300 ]; do echo "Unpacking package-$i ..."; i=$((i + 1)); done
echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
if [ -n "${APT_FAILS:-}" ]; then
  echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2
  exit 100
fi
echo "Setting up package-299 ..."
EOF
chmod 755 "$work"/apt/*
deps_log=$work/deps/install.log
if ! output=$(PATH=$work/apt:$PATH VEXA_DEPS_LOG=$deps_log bash "$src/scripts/install-deps.sh" test 2>&1); then
  fail "the package step succeeds: $output"
fi
[ "$(echo "$output" | wc -l)" -le 3 ] || fail "the package step prints a few lines: $output"
case $output in
  *"installing "*libspdlog-dev*libgtest-dev*"$deps_log"*"install-deps: done") ;;
  *) fail "the package step names the packages, its log and that it is done: $output" ;;
esac
grep -q '^Unpacking package-0 ' "$deps_log" && grep -q '^debconf: ' "$deps_log" && grep -q '^Setting up ' "$deps_log" ||
  fail "apt's output and errors are in the log"
status=0
output=$(PATH=$work/apt:$PATH VEXA_DEPS_LOG=$deps_log APT_FAILS=1 bash "$src/scripts/install-deps.sh" run 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a failed install exits non-zero"
case $output in
  *"$deps_log"*"E: Sub-process /usr/bin/dpkg returned an error code (1)") ;;
  *) fail "a failed install names its log and shows its end: $output" ;;
esac
[ "$(echo "$output" | wc -l)" -lt 40 ] || fail "a failed install shows only the end of its log"

exit "$failed"
