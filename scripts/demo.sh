#!/usr/bin/env bash
# Set-up, build, and one auxiliary copy run by the host program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${ZR_BUILD_DIR:-build}
cmake -S . -B "$build" -DZR_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target zr-ods-host ZRJobReplicatorODS
"$build/zr-ods-host" run examples/auxcopy.json --work "${ZR_WORK_DIR:-$build/work}"
