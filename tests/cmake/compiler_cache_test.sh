#!/usr/bin/env bash
# Build folders outside the clone reuse the compiler cache: a compile of the
# project's own code and one of ncnn's, made in one such folder, are cache hits
# in another at a different depth. Each folder is configured as the run
# command does; the cache is a fresh one of the test's own.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/vexa-cache.XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! command -v ccache >/dev/null; then
  echo "FAIL: ccache is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
export CCACHE_DIR=$work/cache CCACHE_CONFIGPATH=$work/ccache.conf
: >"$CCACHE_CONFIGPATH"

stat() { ccache --print-stats | awk -v key="$1" '$1 == key { print $2 }'; }

# compile <build folder>: configures it, runs ncnn's configure step, then
# compiles one object of ours that reads headers from the build folder
# (Annoy's) and one of ncnn's, and prints "<hits> <misses>" of those two.
compile() {
  local build=$1
  cmake -S "$src" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCHMARKS=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; return 1; }
  local stamp=vexa_ncnn_build-prefix/src/vexa_ncnn_build-stamp/vexa_ncnn_build-configure
  (cd "$build" && make -f CMakeFiles/vexa_ncnn_build.dir/build.make "$stamp") >"$work/ncnn.log" 2>&1 ||
    { cat "$work/ncnn.log" >&2; return 1; }
  ccache -z >/dev/null
  make -C "$build/modules/face/enroll_db" src/atomic_file.o >/dev/null
  make -C "$build/_deps/ncnn-build/src" allocator.o >/dev/null
  echo "$(($(stat direct_cache_hit) + $(stat preprocessed_cache_hit))) $(stat cache_miss)"
}

failed=0
first=$(compile "$work/one/build")
[ "$first" = "0 2" ] || { echo "FAIL: a fresh cache misses both compiles: hits and misses $first" >&2; failed=1; }
second=$(compile "$work/two/deeper/build")
[ "$second" = "2 0" ] || { echo "FAIL: another folder outside the clone hits both: hits and misses $second" >&2; failed=1; }
exit "$failed"
