#!/usr/bin/env bash
# Runs the whole suite (the ASan+UBSan build) several times in a row with
# `ctest -j` at twice the cores, while another full run of the suite loads
# the machine, to find tests whose verdict depends on how busy the machine
# is. Fails on the first run with a failing test. CI does not run it.
#
#   scripts/stress.sh [runs]        (default 3)
#   ZR_STRESS_CPUS=0,1 scripts/stress.sh   pins both to two cores, as on a
#                                          small CI machine
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
runs=${1:-3}
build=${ZR_BUILD_DIR:-build-asan}
cpus=${ZR_STRESS_CPUS:-}
cmake -S . -B "$build" -DZR_SANITIZE=ON -DZR_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Named locks in a folder of this run's own, apart from other worktrees.
export ZR_LOCK_DIR=${ZR_LOCK_DIR:-$(mktemp -d /tmp/zr-stress-locks-XXXXXX)}
pin=()
cores=$(nproc)
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  cores=$(awk -F, '{print NF}' <<<"$cpus")
fi
jobs=$((2 * cores))
cd "$build"
logs=$(mktemp -d /tmp/zr-stress-XXXXXX)
echo "logs in $logs; $runs runs at -j$jobs ${cpus:+on cpus $cpus }under load"

# The load: full runs of the suite, one after another, until the measured
# runs end; its verdicts do not count. In a process group of its own, so
# that ending it ends the tests it runs too.
export ZR_STRESS_PIN="${pin[*]}" ZR_STRESS_CORES=$cores ZR_STRESS_LOG=$logs/load.log
ZR_LOCK_DIR=$ZR_LOCK_DIR/load setsid bash -c 'mkdir -p "$ZR_LOCK_DIR"; while :; do $ZR_STRESS_PIN ctest -j"$ZR_STRESS_CORES" --timeout 600 >>"$ZR_STRESS_LOG" 2>&1; done' &
load=$!
stop_load() {
  kill -- -"$load" 2>/dev/null || true
  wait "$load" 2>/dev/null || true
}
trap stop_load EXIT

for i in $(seq 1 "$runs"); do
  echo "run $i of $runs"
  if ! "${pin[@]}" ctest --output-on-failure -j"$jobs" --timeout 600 >"$logs/run$i.log" 2>&1; then
    grep -E "tests passed|\(Failed\)|\(Timeout\)|\(Subprocess aborted\)|\*\*\*Exception" "$logs/run$i.log" || true
    echo "run $i FAILED: see $logs/run$i.log"
    exit 1
  fi
  grep -E "tests passed" "$logs/run$i.log"
done
echo "all $runs runs passed"
