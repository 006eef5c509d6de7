#!/usr/bin/env bash
# Builds the test programs of threaded code with ThreadSanitizer (build-tsan)
# and runs them. A race, lock-order inversion or leaked thread that TSan
# reports fails its test, and so the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${ZR_TSAN_BUILD_DIR:-build-tsan}
# The test programs (folders under tests/) whose code runs on several threads:
# the system's (service: the job handlers; the dedup cache's controllers and
# pool; the compactor's chunk locks; the loaded library played by a host), and
# the stand-in platform's locks, threads, session delivery and dedup database
# sessions; the deduplication-database verification passes on reader threads.
# The verify program rides along: its checkers belong to workers.
programs=(dispatch coordination controller replicators_copy replicators_verify e2e service messages platform
  sidb dedupcache ddbverf AuxCopy host)
# Where the kernel randomises addresses more widely than this compiler's TSan
# runtime expects, it cannot lay out its shadow memory: run without it then
# (the build runs the programs too, to list their tests).
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
cmake -S . -B "$build" -DZR_TSAN=ON -DZR_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
"${norandom[@]}" cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${programs[@]/#/test_}"
# halt_on_error: the first report ends the test program with an error, so a
# report fails the test even when its assertions passed.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
labels=$(IFS='|'; echo "${programs[*]}")
cd "$build"
"${norandom[@]}" ctest --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 300 -L "^(${labels})\$"
