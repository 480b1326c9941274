#!/usr/bin/env bash
# Installs what is missing, builds Portvane and runs the whole test suite:
# a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and the
# task and queue tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/portvane-ccache}"
export CTEST_OUTPUT_ON_FAILURE=1

# PV_CMAKE_ARGS adds configure arguments, e.g. PV_CMAKE_ARGS="-DPV_SUBDIRS=" for the
# Foundation alone.
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -G Ninja -DPV_BUILD_BENCH=OFF ${PV_CMAKE_ARGS:-} "$@" >/dev/null
}

echo "== build"
configure build
cmake --build build -j "$JOBS"
echo "== tests"
ctest --test-dir build -j "$JOBS" --timeout 300

echo "== build (address, undefined)"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DPV_SANITIZE=address,undefined
cmake --build build-asan -j "$JOBS"
echo "== tests (address, undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$JOBS" --timeout 600

echo "== build (thread)"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DPV_SANITIZE=thread
cmake --build build-tsan -j "$JOBS" --target tsan_tests
echo "== tests (thread)"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j "$JOBS" -L tsan --timeout 600 --no-tests=error
