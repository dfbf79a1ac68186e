#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds everything and runs
# all tests: the plain build with the tests that run its programs as
# processes, its Debian package and RPM (lintian, rpmlint, hardening,
# installed layout), every test under AddressSanitizer + UBSan, the threaded
# tests under ThreadSanitizer, and a short run of each fuzzer.  Each
# sanitizer build runs at low priority in the background while the stage
# before it tests.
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

# What the tests leave in the temporary folder is a fault of theirs: the
# names they use there, as they were before the run.
TMP_NAMES='^(temp_|vrq-|xvfb-run\.)'
tmp_before=$(ls -A "${TMPDIR:-/tmp}" | grep -E "$TMP_NAMES" | sort || true)

# Each test run's output goes to a log of its own, read for the skipped tests
# at the end.
rm -f build-logs/ctest-*.log build-logs/fuzz-*.log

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
    cmake -S . -B build-asan $(vrq_cmake_generator build-asan) -DCMAKE_BUILD_TYPE=Debug "${SANITIZER_DEBUG_FLAGS[@]}" -DVRQ_SANITIZE=address,undefined -DVRQ_TEST_AREAS=all -DVRQ_BUILD_BENCH=OFF $LAUNCH
    cmake --build build-asan -j "$JOBS" --target vrq_all_tests
}

# The threaded test areas, which the ThreadSanitizer stage builds and runs.
TSAN_AREAS=(device hidraw engine shell e2e cli inhibit)

build_tsan ()
{
    cmake -S . -B build-tsan $(vrq_cmake_generator build-tsan) -DCMAKE_BUILD_TYPE=Debug "${SANITIZER_DEBUG_FLAGS[@]}" -DVRQ_SANITIZE=thread -DVRQ_TEST_AREAS=all -DVRQ_BUILD_BENCH=OFF $LAUNCH
    cmake --build build-tsan -j "$JOBS" --target "${TSAN_AREAS[@]/#/vrq_tests_}"
}

# The command-line fuzzer runs the program's libraries (and so the
# framework's): the fuzz build has them, but only the fuzzers are built.
# -O1 with line tables, as libFuzzer's own guide builds: it fuzzes about as
# fast as -O2 (the framework is compiled without optimisation, see
# cmake/JuceLibrary.cmake).
build_fuzz ()
{
    CC=clang CXX=clang++ cmake -S . -B build-fuzz $(vrq_cmake_generator build-fuzz) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
        -DVRQ_BUILD_FUZZERS=ON -DVRQ_BUILD_TESTS=OFF -DVRQ_BUILD_BENCH=OFF $LAUNCH
    cmake --build build-fuzz -j "$JOBS" --target vrq_fuzzers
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

# Runs ctest in a build folder (further ctest arguments follow): an empty
# selection is an error, and the output is kept for the summary.
run_tests ()
{
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$JOBS" "$@" 2>&1 | tee "build-logs/ctest-$dir.log"
}

# A stage that selects by label must find every area it is meant to run: the
# labels are set by a generated script, and a broken one would select
# nothing (or less) and pass.  Each area must have tests carrying both its
# own label and the stage's (LABEL empty: its own only).
expect_labelled ()
{
    local dir=$1 label=$2
    shift 2
    ctest --test-dir "$dir" -N ${label:+-L "$label"} --show-only=json-v1 > "build-logs/ctest-$dir-selection.json" || return 1
    python3 - "build-logs/ctest-$dir-selection.json" "$label" "$@" << 'PYTHON'
import json, sys
path, label, areas = sys.argv[1], sys.argv[2], sys.argv[3:]
selected = json.load(open(path))["tests"]
missing = []
for area in areas:
    count = 0
    for test in selected:
        labels = []
        for p in test.get("properties", []):
            if p["name"] == "LABELS":
                labels = p["value"]
        if area in labels and (not label or label in labels) and not test["name"].endswith("_NOT_BUILT"):
            count += 1
    print(f"  {area}: {count} tests" + (f" labelled {label}" if label else ""))
    if count == 0:
        missing.append(area)
if missing:
    print(f"label {label} selects no tests of: {' '.join(missing)}")
    sys.exit(1)
PYTHON
}

# The optimised build is what ships: its programs run as processes here (the
# demo programs, the window program and the command on the emulated device
# path, the Ansible collection against the command), and go into the
# packages.  The test areas that only call the program's code run under the
# sanitizers, every one of them under AddressSanitizer.
PLAIN_AREAS=(cliprocess e2e)
# Every test area (a folder of tests/ with tests), each of which the
# AddressSanitizer stage must run.
ALL_AREAS=()
for dir in tests/*/; do
    if compgen -G "${dir}*Tests.cpp" > /dev/null; then ALL_AREAS+=("$(basename "$dir")"); fi
done

stage "plain build"
cmake -S . -B build $(vrq_cmake_generator build) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVRQ_TEST_AREAS=$(IFS=';'; echo "${PLAIN_AREAS[*]}")" $LAUNCH
cmake --build build -j "$JOBS"
start_in_background asan
expect_labelled build "" "${PLAIN_AREAS[@]}" ansible udev || status=1
run_tests build || status=1

stage "packages (.deb, .rpm): lintian, rpmlint, hardening, manual pages, validators, installed layout"
# The build has the open test USB IDs: test packages are asked for.
VRQ_TEST_PACKAGE=1 JOBS="$JOBS" scripts/package.sh build || status=1

stage "AddressSanitizer + UBSan"
# The fuzz build is the largest after the sanitizer builds: it starts with
# the ThreadSanitizer build, while the longest test stage runs.
if finish_background asan; then
    start_in_background tsan
    start_in_background fuzz
    expect_labelled build-asan "" "${ALL_AREAS[@]}" udev || status=1
    run_tests build-asan || status=1
else
    start_in_background tsan
    start_in_background fuzz
fi

# run_fuzzer NAME: one fuzzer for FUZZ_SECONDS on a copy of its seed corpus;
# its report is printed as one block when it ends (false when it found
# something, or was not built).
run_fuzzer ()
{
    local name=$1 f=build-fuzz/fuzz/fuzz_$1 work rc=0
    if [ ! -x "$f" ]; then
        echo "-- fuzz_$name: MISSING (not built)"
        return 1
    fi
    work=$(mktemp -d)
    if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
    if "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -artifact_prefix="$work/" "$work" > "$work.log" 2>&1; then
        { echo "-- fuzz_$name"; grep -E 'stat::number_of_executed_units|Done' "$work.log" | tail -2 || true; }
    else
        { echo "-- fuzz_$name: FAILED"; tail -40 "$work.log"; }
        rc=1
    fi
    rm -rf "$work" "$work.log"
    return $rc
}

# The threaded tests leave the cores mostly idle, as the other stages' do:
# the fuzzers run beside them, at the lowest priority (they run for a fixed
# time, and take only what the tests leave).
stage "ThreadSanitizer (threaded tests), the fuzzers (${FUZZ_SECONDS} s each, ${JOBS} at a time) beside them"
# Both builds first: fuzzers started while the other build still compiles
# would take the cores from it, not from the tests.
tsan_built=0
if finish_background tsan; then tsan_built=1; fi
fuzz_started=0
if finish_background fuzz; then
    # Every fuzz target in fuzz/ must have been built: a missing one fails.
    # They run in one lane per core, each lane one fuzzer after another.
    names=()
    for src in fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done
    lane_pids=()
    for ((lane = 0; lane < JOBS; ++lane)); do
        (
            renice -n 19 -p "$BASHPID" > /dev/null
            rc=0
            for ((i = lane; i < ${#names[@]}; i += JOBS)); do
                run_fuzzer "${names[i]}" > "build-logs/fuzz-${names[i]}.log" 2>&1 || rc=1
            done
            exit $rc
        ) &
        lane_pids+=($!)
    done
    fuzz_started=1
fi
if [ "$tsan_built" = 1 ]; then
    expect_labelled build-tsan threaded "${TSAN_AREAS[@]}" || status=1
    run_tests build-tsan -L threaded || status=1
fi

stage "fuzzers"
if [ "$fuzz_started" = 1 ]; then
    for pid in "${lane_pids[@]}"; do wait "$pid" || status=1; done
    for name in "${names[@]}"; do cat "build-logs/fuzz-$name.log"; done
fi

stage "summary"
# A skipped test ran nothing: each is named, and any one fails the run (the
# tests skip only where the machine lacks what CI has).
skipped=$(grep -h -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' build-logs/ctest-*.log 2>/dev/null | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+).*/\1/' | sort -u || true)
if [ -n "$skipped" ]; then
    echo "skipped tests (each one fails the run):"
    echo "$skipped" | sed 's/^/  /'
    status=1
else
    echo "skipped tests: none"
fi
left=$(comm -13 <(echo "$tmp_before") <(ls -A "${TMPDIR:-/tmp}" | grep -E "$TMP_NAMES" | sort || true) | sed '/^$/d')
if [ -n "$left" ]; then
    echo "left in ${TMPDIR:-/tmp} by the tests (each one fails the run):"
    echo "$left" | sed 's/^/  /'
    status=1
else
    echo "left in ${TMPDIR:-/tmp}: nothing"
fi
if [ "$status" -ne 0 ]; then
    echo "FAILED"
    exit 1
fi
echo "all stages passed"
