#!/usr/bin/env bash
# The configure step's check that no benchmark needs a target that only the
# tests define: the benchmarks are built without the tests too, and share with
# them only tests/support. Each case is a small project laid out as this one,
# whose benchmark links one target; the check must pass or stop naming it.
set -euo pipefail
src=$1
work=$(mktemp -d /tmp/vexa-bench-links.XXXXXX)
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# configure <case> <what the benchmark links>: prints the configure output and
# returns its status.
configure() {
  local dir=$work/$1
  mkdir -p "$dir/tests/support" "$dir/tests/engine" "$dir/bench/engine"
  echo 'int main(void) { return 0; }' >"$dir/main.c"
  cat >"$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(probe LANGUAGES C)
include($src/cmake/VexaHelpers.cmake)
add_library(vexa_core STATIC main.c)
add_subdirectory(tests/support)
add_subdirectory(tests/engine)
add_subdirectory(bench)
vexa_check_benchmark_links(\${CMAKE_CURRENT_SOURCE_DIR}/bench)
CMAKE
  cat >"$dir/tests/support/CMakeLists.txt" <<'CMAKE'
add_library(vexa_shared_fixtures STATIC ../../main.c)
target_link_libraries(vexa_shared_fixtures PUBLIC vexa_core)
add_library(vexa_shared_on_tests STATIC ../../main.c)
target_link_libraries(vexa_shared_on_tests PRIVATE vexa_engine_test_util)
CMAKE
  cat >"$dir/tests/engine/CMakeLists.txt" <<'CMAKE'
add_library(vexa_engine_test_util STATIC ../../main.c)
target_link_libraries(vexa_engine_test_util PRIVATE vexa_shared_fixtures)
add_library(vexa::engine_test_util ALIAS vexa_engine_test_util)
add_library(vexa_engine_test_headers INTERFACE)
target_link_libraries(vexa_engine_test_headers INTERFACE vexa_engine_test_util)
CMAKE
  echo 'add_subdirectory(engine)' >"$dir/bench/CMakeLists.txt"
  cat >"$dir/bench/engine/CMakeLists.txt" <<CMAKE
add_library(vexa_bench_helpers STATIC ../../main.c)
target_link_libraries(vexa_bench_helpers PRIVATE $2)
add_executable(engine_bench ../../main.c)
target_link_libraries(engine_bench PRIVATE vexa_bench_helpers Threads_missing_is_no_target)
CMAKE
  cmake -S "$dir" -B "$dir/build" 2>&1
}

# what the benchmark links | "pass", or what the error names
cases=(
  "vexa_core|pass"
  "vexa_shared_fixtures|pass"
  "vexa_engine_test_util|vexa_bench_helpers needs vexa_engine_test_util, which only the tests define (tests/engine)"
  "vexa_shared_on_tests|vexa_bench_helpers -> vexa_shared_on_tests needs vexa_engine_test_util"
  "vexa::engine_test_util|needs vexa_engine_test_util, which only the tests define"
  "vexa_engine_test_headers|needs vexa_engine_test_headers, which only the tests define"
  "vexa_model_fixtures|links vexa_model_fixtures, which is no target here"
)
n=0
for row in "${cases[@]}"; do
  links=${row%%|*}
  expected=${row#*|}
  n=$((n + 1))
  status=0
  output=$(configure "case$n" "$links") || status=$?
  # CMake wraps long messages: compare with the lines joined.
  joined=$(echo "$output" | tr -s ' \n' '  ')
  if [ "$expected" = pass ]; then
    [ "$status" -eq 0 ] || fail "a benchmark may link $links: $output"
  else
    [ "$status" -ne 0 ] || fail "a benchmark linking $links stops the configure step"
    case $joined in
      *"$expected"*) ;;
      *) fail "the error for $links says '$expected': $output" ;;
    esac
  fi
done
exit "$failed"
