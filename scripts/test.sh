#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# against a throwaway PostgreSQL cluster. Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" test
# Release keeps the build well inside CI time on two cores.
BUILD_TYPE=${BUILD_TYPE:-Release} "$root/scripts/build.sh"
export VEXA_REQUIRE_PG=1
cd "$build"
"$root/scripts/with-test-postgres.sh" \
  ctest --output-on-failure --no-tests=error -j "${TEST_JOBS:-$(nproc)}" --timeout 600
