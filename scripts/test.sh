#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds everything and runs
# all tests: the plain build, its Debian package and RPM (lintian, rpmlint,
# hardening, installed layout), the same tests under AddressSanitizer +
# UBSan, the threaded tests under ThreadSanitizer, and a short run of each
# fuzzer.  Each sanitizer build
# runs at low priority in the background while the stage before it tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
vrq_install_deps

JOBS=$(vrq_jobs)
LAUNCH=$(vrq_cmake_launcher)
FUZZ_SECONDS=${VRQ_FUZZ_SECONDS:-30}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}

status=0

stage ()
{
    echo
    echo "=================== $* ($(date -u +%H:%M:%S), ${SECONDS} s in) ==================="
}

# The tests mostly wait on time-outs and leave the cores idle, so each
# sanitizer build runs in the background at the lowest priority while the
# stage before it tests: it takes only what the tests leave, and the tests'
# timing stays as on an idle machine.  Its output goes to a log that is shown
# when it fails.
mkdir -p build-logs
declare -A background_pids

# Line tables are all a sanitizer's report needs: the sanitizer builds leave
# out the rest of the debug information, which only slows compiling and
# linking the framework.
SANITIZER_DEBUG_FLAGS=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)

build_asan ()
{
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug "${SANITIZER_DEBUG_FLAGS[@]}" -DVRQ_SANITIZE=address,undefined -DVRQ_BUILD_BENCH=OFF $LAUNCH
    cmake --build build-asan -j "$JOBS" --target vrq_all_tests
}

build_tsan ()
{
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug "${SANITIZER_DEBUG_FLAGS[@]}" -DVRQ_SANITIZE=thread -DVRQ_BUILD_BENCH=OFF $LAUNCH
    cmake --build build-tsan -j "$JOBS" --target vrq_tests_device vrq_tests_hidraw vrq_tests_engine vrq_tests_shell vrq_tests_e2e vrq_tests_cli vrq_tests_inhibit
}

build_fuzz ()
{
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRQ_BUILD_APP=OFF -DVRQ_BUILD_FUZZERS=ON $LAUNCH
    cmake --build build-fuzz -j "$JOBS"
}

start_in_background ()
{
    (
        renice -n 19 -p "$BASHPID" > /dev/null
        "build_$1"
    ) > "build-logs/$1.log" 2>&1 &
    background_pids[$1]=$!
}

# Waits for a background build; false (after showing its log) when it failed.
finish_background ()
{
    if wait "${background_pids[$1]}"; then
        echo "build $1: done"
        return 0
    fi
    echo "build $1: FAILED"
    tail -60 "build-logs/$1.log"
    status=1
    return 1
}

stage "plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $LAUNCH
cmake --build build -j "$JOBS"
start_in_background asan
ctest --test-dir build --output-on-failure -j "$JOBS" || status=1

stage "packages (.deb, .rpm): lintian, rpmlint, hardening, manual pages, validators, installed layout"
JOBS="$JOBS" scripts/package.sh build || status=1

stage "AddressSanitizer + UBSan"
if finish_background asan; then
    start_in_background tsan
    ctest --test-dir build-asan --output-on-failure -j "$JOBS" || status=1
else
    start_in_background tsan
fi

stage "ThreadSanitizer (threaded tests)"
if finish_background tsan; then
    start_in_background fuzz
    ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -L threaded || status=1
else
    start_in_background fuzz
fi

stage "fuzzers (${FUZZ_SECONDS} s each)"
if finish_background fuzz; then
    for f in build-fuzz/fuzz/fuzz_*; do
        [ -x "$f" ] || continue
        name=$(basename "$f"); name=${name#fuzz_}
        work=$(mktemp -d)
        if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
        echo "-- fuzz_$name"
        if ! "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -artifact_prefix="$work/" "$work" > "$work.log" 2>&1; then
            tail -40 "$work.log"
            status=1
        else
            grep -E 'stat::number_of_executed_units|Done' "$work.log" | tail -2 || true
        fi
        rm -rf "$work" "$work.log"
    done
fi

stage "summary"
if [ "$status" -ne 0 ]; then
    echo "FAILED"
    exit 1
fi
echo "all stages passed"
