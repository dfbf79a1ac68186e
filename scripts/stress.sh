#!/usr/bin/env bash
# Runs the threaded, end-to-end and process tests, and the window's keyboard
# tests (whose Start runs a transfer), round after round while the machine is
# kept busy beside them, and stops at the first failure with what
# it takes to replay it.  A test that fails here once is a race in the test
# or in the code: run this before a change to tests or threads lands.  It is
# not part of CI.
#
#   scripts/stress.sh [ROUNDS]          10 rounds by default
#
# Environment:
#   VRQ_STRESS_BUILD   build folder (default build; build-tsan for the
#                      ThreadSanitizer build, which scripts/test.sh makes)
#   VRQ_STRESS_LABELS  ctest label expression
#                      (default: threaded|cliprocess|keyboard)
#   VRQ_STRESS_LOAD    busy processes beside the tests (default: one per core)
#
# The load is stress-ng when it is installed (apt-get install stress-ng),
# else plain busy loops.  The end-to-end tests need root, as in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

ROUNDS=${1:-10}
BUILD=${VRQ_STRESS_BUILD:-build}
LABELS=${VRQ_STRESS_LABELS:-threaded|cliprocess|keyboard}
JOBS=$(vrq_jobs)
LOAD=${VRQ_STRESS_LOAD:-$JOBS}

if ! [[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/stress.sh [ROUNDS]   (ROUNDS: a whole number from 1)" >&2
    exit 2
fi

if [ "$BUILD" = build ]; then
    # (scripts/test.sh builds only the process-level areas here)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRQ_TEST_AREAS=all $(vrq_cmake_generator build) $(vrq_cmake_launcher) > /dev/null
    cmake --build build -j "$JOBS"
elif [ ! -f "$BUILD/CTestTestfile.cmake" ]; then
    echo "no tests in $BUILD: build it first (scripts/test.sh makes build-asan and build-tsan)" >&2
    exit 2
fi

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}

load_pids=()
stop_load ()
{
    for pid in "${load_pids[@]}"; do
        kill "$pid" 2> /dev/null || true
    done
    for pid in "${load_pids[@]}"; do
        wait "$pid" 2> /dev/null || true
    done
    load_pids=()
}
trap stop_load EXIT

if command -v stress-ng > /dev/null; then
    load_what="stress-ng --cpu $LOAD --io 1 --vm 1 --vm-bytes 128M"
    stress-ng --cpu "$LOAD" --io 1 --vm 1 --vm-bytes 128M --quiet > /dev/null 2>&1 &
    load_pids+=($!)
else
    load_what="$LOAD busy loops"
    for ((i = 0; i < LOAD; ++i)); do
        ( while :; do :; done ) &
        load_pids+=($!)
    done
fi

log=$(mktemp --tmpdir vrq-stress.XXXXXX.log)
echo "stress: $ROUNDS rounds of the tests labelled '$LABELS' in $BUILD, beside $load_what"

for ((round = 1; round <= ROUNDS; ++round)); do
    started=$SECONDS
    if ctest --test-dir "$BUILD" --no-tests=error --output-on-failure --stop-on-failure -j "$JOBS" -L "$LABELS" > "$log" 2>&1; then
        echo "round $round/$ROUNDS: passed ($((SECONDS - started)) s)"
        continue
    fi

    stop_load
    echo "round $round/$ROUNDS: FAILED after $((SECONDS - started)) s; the run's output:"
    cat "$log"
    failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p' | paste -sd '|')
    echo
    echo "=== to replay (round $round of $ROUNDS, beside $load_what, $JOBS jobs):"
    if [ -n "$failed" ]; then
        echo "    ctest --test-dir $BUILD --output-on-failure -R '^($failed)\$'"
        echo "  and over and over, beside the same load:"
        echo "    ctest --test-dir $BUILD --output-on-failure -R '^($failed)\$' --repeat until-fail:50"
    else
        echo "    VRQ_STRESS_BUILD=$BUILD VRQ_STRESS_LABELS='$LABELS' scripts/stress.sh $ROUNDS"
    fi
    echo "    (the soak names its seed in its failure message)"
    rm -f "$log"
    exit 1
done

rm -f "$log"
echo "stress: all $ROUNDS rounds passed"
