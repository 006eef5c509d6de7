#!/usr/bin/env bash
# Builds the benchmark programs (Release, build-bench) without running them, so
# that a change that breaks one is seen. Run a program from build-bench/ to
# measure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${ZR_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DZR_BENCH=ON -DZR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=()
for src in bench/*.cpp; do
  name=$(basename "$src" .cpp)
  targets+=("bench_${name}")
done
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"
