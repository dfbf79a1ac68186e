#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Sourced by scripts/run.sh and scripts/test.sh; installs only what is missing.
set -euo pipefail

VRQ_PACKAGES=(
    build-essential cmake ninja-build pkg-config git
    juce-modules-source
    libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxcomposite-dev
    libfreetype-dev libfontconfig-dev libudev-dev libacl1-dev libsystemd-dev
    dbus python3 python3-dbusmock
    libutfcpp-dev nlohmann-json3-dev libsodium-dev minisign
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    fonts-liberation2 fonts-noto-cjk fontconfig
    xvfb xauth x11-utils xdotool
    file dpkg-dev
    lintian help2man desktop-file-utils appstream
    rpm rpmlint elfutils cpio gnupg devscripts
    ansible-core
)

vrq_install_deps ()
{
    local missing=()
    local p
    for p in "${VRQ_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

vrq_jobs ()
{
    local n
    n=$(nproc 2>/dev/null || echo 2)
    echo "$n"
}

# The generator for a build folder: Ninja, which starts a library's users
# while the library itself still compiles and so keeps both cores busy; a
# folder made before with another generator keeps it (cmake refuses to
# switch).
vrq_cmake_generator ()
{
    local cache="$1/CMakeCache.txt"
    if ! command -v ninja > /dev/null 2>&1; then
        return 0
    fi
    if [ -f "$cache" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache"; then
        return 0
    fi
    echo "-GNinja"
}

# ccache speeds up rebuilds when present; it is not required.
vrq_cmake_launcher ()
{
    if command -v ccache >/dev/null 2>&1; then
        echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
    fi
}
