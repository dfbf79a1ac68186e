#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds everything and runs
# all tests: the plain build, its Debian package (lintian, installed layout),
# the same tests under AddressSanitizer + UBSan, the threaded tests under
# ThreadSanitizer, and a short run of each fuzzer.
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
    echo "=================== $* ==================="
}

stage "plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $LAUNCH
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS" || status=1

stage "package: lintian, manual pages, validators, installed layout"
JOBS="$JOBS" scripts/package.sh build || status=1

stage "AddressSanitizer + UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVRQ_SANITIZE=address,undefined -DVRQ_BUILD_BENCH=OFF $LAUNCH
cmake --build build-asan -j "$JOBS" --target vrq_all_tests
ctest --test-dir build-asan --output-on-failure -j "$JOBS" || status=1

stage "ThreadSanitizer (threaded tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVRQ_SANITIZE=thread -DVRQ_BUILD_BENCH=OFF $LAUNCH
cmake --build build-tsan -j "$JOBS" --target vrq_tests_device vrq_tests_hidraw vrq_tests_engine vrq_tests_shell vrq_tests_e2e vrq_tests_cli
ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -L threaded || status=1

stage "fuzzers (${FUZZ_SECONDS} s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRQ_BUILD_APP=OFF -DVRQ_BUILD_FUZZERS=ON $LAUNCH
cmake --build build-fuzz -j "$JOBS"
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

stage "summary"
if [ "$status" -ne 0 ]; then
    echo "FAILED"
    exit 1
fi
echo "all stages passed"
