#!/usr/bin/env bash
# Installs the Debian packages the project needs:
#   scripts/install-deps.sh        what building and running the programs need
#   scripts/install-deps.sh test   that, plus what the tests and benchmarks need
# Safe to run again: only missing packages are installed. apt's and dpkg's own
# output goes to $VEXA_DEPS_LOG (default /var/log/vexa-install-deps.log); when
# the install fails, the end of that log is shown.
set -euo pipefail

# Building vexad and facedbctl, and the local PostgreSQL that run.sh starts.
RUN_PACKAGES=(
  build-essential cmake pkg-config git
  libspdlog-dev libfmt-dev nlohmann-json3-dev libcli11-dev
  libopencv-dev libeigen3-dev
  libpqxx-dev libpq-dev postgresql
  libboost-dev
  libre-dev zlib1g-dev uuid-dev libsystemd-dev
  ccache
)

# The test suite (GoogleTest, the sample photographs that the fixtures are made
# from, systemd-analyze for the unit file) and the benchmarks (Google Benchmark,
# wrk, dlib's assignment solver).
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python-matplotlib-data opencv-doc python3-skimage
  wrk
  libdlib-dev
  systemd
)

case "${1:-run}" in
  run) wanted=("${RUN_PACKAGES[@]}") ;;
  test) wanted=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

log=${VEXA_DEPS_LOG:-/var/log/vexa-install-deps.log}
mkdir -p "$(dirname "$log")"
echo "install-deps: installing ${missing[*]} (apt's output: $log)"
export DEBIAN_FRONTEND=noninteractive
status=0
{
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"
} >"$log" 2>&1 </dev/null || status=$?
if [ "$status" -ne 0 ]; then
  echo "install-deps: the install failed (status $status); the end of $log:" >&2
  tail -n 25 "$log" >&2
  exit "$status"
fi
echo "install-deps: done"
