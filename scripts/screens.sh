#!/usr/bin/env bash
# Builds the screen gallery and renders every status screen of the panel in
# every language to PNG files in OUTDIR (default: screens/).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
vrq_install_deps

OUT=$(realpath -m "${1:-screens}")
BUILD=${VRQ_SCREENS_BUILD:-build}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(vrq_cmake_generator "$BUILD") $(vrq_cmake_launcher) >/dev/null
cmake --build "$BUILD" -j "$(vrq_jobs)" --target vrq_screens

# Rendering needs no window, but JUCE's GUI start-up looks for a display.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a "$BUILD/tools/vrq_screens" "$OUT"
fi
exec "$BUILD/tools/vrq_screens" "$OUT"
