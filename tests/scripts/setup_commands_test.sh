#!/usr/bin/env bash
# The README's two set-up commands share one build folder: the run command
# configures a new folder as the test command does (one build type) and leaves
# a configured one as it is, building only its two programs, so that either
# command after the other compiles nothing again. The project's scripts run as
# they are, copied; cmake, ctest, PostgreSQL, vexad and the package install are
# stand-ins, and the stand-ins for cmake, ctest and vexad record their calls.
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
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >>"$CALLS"
while [ $# -gt 0 ]; do
  if [ "$1" = -B ]; then mkdir -p "$2" && touch "$2/CMakeCache.txt"; fi
  shift
done
EOF
printf '#!/bin/sh\necho "ctest $*" >>"$CALLS"\n' >"$work/bin/ctest"
# initdb makes its data folder; pg_ctl says yes to status, start and stop.
printf '#!/bin/sh\nwhile [ $# -gt 0 ]; do [ "$1" = -D ] && mkdir -p "$2"; shift; done\nexit 0\n' >"$work/pg/initdb"
printf '#!/bin/sh\nexit 0\n' >"$work/pg/pg_ctl"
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
grep -q '^ctest ' "$CALLS" || fail "the test command runs ctest"
: >"$CALLS"
BUILD_DIR=$build bash "$root/scripts/run.sh" --help >/dev/null
expected="cmake --build $build --target vexad facedbctl -j 2
vexad --pport 5433 --help"
[ "$(cat "$CALLS")" = "$expected" ] || fail "after the test command, the run command builds only its programs"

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

exit "$failed"
