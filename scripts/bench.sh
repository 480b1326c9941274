#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench) and runs every one of them: each
# executable in build-bench/bench/, or only those named in BENCHES (for example
# BENCHES="system_bench bridge_bench"). Extra arguments go to each Google
# Benchmark binary (for example --benchmark_filter=HandOff).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# PV_CMAKE_ARGS adds configure arguments, as in scripts/test.sh.
# shellcheck disable=SC2086
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_TESTS=OFF -DPV_BUILD_BENCH=ON \
  ${PV_CMAKE_ARGS:-} >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}"

status=0
for bin in build-bench/bench/*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  if [ -n "${BENCHES:-}" ] && [[ " $BENCHES " != *" $(basename "$bin") "* ]]; then continue; fi
  echo "== $(basename "$bin")"
  "$bin" "$@" || status=1
done
exit $status
