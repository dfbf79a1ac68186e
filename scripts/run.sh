#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the program and starts it.
#
#   scripts/run.sh            the demo: a virtual VRQ-4700PZW and a demo update
#                             file (VRQ_DEMO_SCENARIO=unplug|silent|wrong|unsigned|forged shows
#                             the error screens)
#   scripts/run.sh --device   the real program, for a controller on USB; it reads
#                             VRQ-4700PZW_UP.upd from the folder of its executable
#   scripts/run.sh --cli [ARGS]  the command-line updater (vrq-update) on the demo's
#                             virtual controller and demo update file, e.g.
#                             scripts/run.sh --cli --list; needs no display
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
vrq_install_deps

mode=demo
if [ "${1:-}" = "--device" ]; then
    mode=device
    shift
elif [ "${1:-}" = "--cli" ]; then
    mode=cli
    shift
elif [ -n "${1:-}" ]; then
    echo "usage: scripts/run.sh [--device | --cli [vrq-update options]]" >&2
    exit 2
fi

BUILD=build
CONFIG=RelWithDebInfo
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=$CONFIG $(vrq_cmake_generator "$BUILD") $(vrq_cmake_launcher)

if [ "$mode" = cli ]; then
    cmake --build "$BUILD" -j "$(vrq_jobs)" --target vrq-update-demo
    exec "$BUILD/App/Demo/vrq-update-demo" "$@"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "warning: no DISPLAY is set; the program needs a desktop session (or run it under xvfb-run)" >&2
fi

if [ "$mode" = demo ]; then
    cmake --build "$BUILD" -j "$(vrq_jobs)" --target VRQUpdateProgramDemo
    exe="$BUILD/App/Demo/VRQUpdateProgramDemo_artefacts/$CONFIG/VRQUpdateProgramDemo"
else
    cmake --build "$BUILD" -j "$(vrq_jobs)" --target VRQUpdateProgram
    exe="$BUILD/App/VRQUpdateProgram_artefacts/$CONFIG/VRQUpdateProgram"
    if [ ! -f "$(dirname "$exe")/VRQ-4700PZW_UP.upd" ]; then
        echo "note: put the update file at $(dirname "$exe")/VRQ-4700PZW_UP.upd (without it every screen shows the update-file error)" >&2
    fi
fi

exec "$exe" "$@"
