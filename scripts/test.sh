#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# against a throwaway PostgreSQL cluster. Exits non-zero when the build or any
# test fails. Extra arguments go to the configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" test
# Release, as the run command builds: it keeps the build well inside CI time on
# two cores. The tests and benchmarks are switched on by name, since a folder
# that the run command configured has them off; the programs' own objects do
# not change with them. Extra arguments go to the configure step.
"$root/scripts/build.sh" -DVEXA_BUILD_TESTS=ON -DVEXA_BUILD_BENCHMARKS=ON "$@"
export VEXA_REQUIRE_PG=1
cd "$build"
"$root/scripts/with-test-postgres.sh" \
  ctest --output-on-failure --no-tests=error -j "${TEST_JOBS:-$(nproc)}" --timeout 600
