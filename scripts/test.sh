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
# Start every run's statistics afresh, so that the summary at the end is this run's.
ccache -z >/dev/null 2>&1 || true
phase() { echo "== $* ($(date -u +%T), ${SECONDS}s in)"; }

# PV_CMAKE_ARGS adds configure arguments, e.g. PV_CMAKE_ARGS="-DPV_SUBDIRS=" for the
# Foundation alone.
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -G Ninja -DPV_BUILD_BENCH=OFF ${PV_CMAKE_ARGS:-} "$@" >/dev/null
}

phase build
configure build
cmake --build build -j "$JOBS"
phase tests
ctest --test-dir build -j "$JOBS" --timeout 300

phase "build (address, undefined)"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DPV_SANITIZE=address,undefined
cmake --build build-asan -j "$JOBS"
phase "tests (address, undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$JOBS" --timeout 600

phase "build (thread)"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DPV_SANITIZE=thread
cmake --build build-tsan -j "$JOBS" --target tsan_tests
phase "tests (thread)"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j "$JOBS" -L tsan --timeout 600 --no-tests=error
phase done
ccache -s 2>/dev/null | grep -E "Hits|Misses" || true
