#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
vrq_install_deps

BUILD=build
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(vrq_cmake_launcher)
cmake --build "$BUILD" -j "$(vrq_jobs)" --target VRQUpdateProgram

exec "$BUILD/App/VRQUpdateProgram_artefacts/RelWithDebInfo/VRQUpdateProgram" "$@"
