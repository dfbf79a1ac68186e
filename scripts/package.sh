#!/usr/bin/env bash
# The package stage of scripts/test.sh, on an already built folder (default
# build): the package as built, then the same package shipping the demo
# update file, each through scripts/check-package.sh; and a damaged update
# file, which must stop the build.  Leaves the folder configured as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
JOBS=${JOBS:-2}
status=0

# Builds the package; prints its path, or what went wrong on stderr.
package ()
{
    local out
    rm -f "$build"/vrq-update-program_*.deb
    if ! out=$(cmake --build "$build" -j "$JOBS" --target vrq_package_files vrq_manpages 2>&1 \
               && cd "$build" && cpack -G DEB 2>&1); then
        echo "$out" | tail -30 >&2
        return 1
    fi
    ls "$build"/vrq-update-program_*.deb
}

ship=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^VRQ_SHIP_UPDATE_FILE:FILEPATH=//p')
# Configure quietly: the warnings were shown when the folder was configured.
configure () { cmake -S . -B "$build" "$@" > /dev/null 2>&1; }
restore () { configure -DVRQ_SHIP_UPDATE_FILE="$ship"; }
trap restore EXIT

echo "-- package without an update file"
configure -DVRQ_SHIP_UPDATE_FILE=
if deb=$(package); then
    echo "   $deb"
    scripts/check-package.sh "$deb" || status=1
else
    echo "FAIL: the package could not be built"
    status=1
fi

echo "-- package shipping the demo update file (firmware 1.23)"
cmake --build "$build" -j "$JOBS" --target vrq_demo_update_file > /dev/null
configure -DVRQ_SHIP_UPDATE_FILE="$PWD/$build/App/Demo/VRQ-4700PZW_UP.upd"
if deb=$(package); then
    echo "   $deb"
    case "$deb" in
        *_0.0.0.1+fw1.23_*.deb) echo "ok: the package version carries the firmware's" ;;
        *) echo "FAIL: package version without +fw1.23: $deb"; status=1 ;;
    esac
    scripts/check-package.sh "$deb" 1.23 || status=1
else
    echo "FAIL: the package with the demo update file could not be built"
    status=1
fi

echo "-- a damaged update file stops the build"
damaged=$(mktemp --suffix=.upd)
cp "$build/App/Demo/VRQ-4700PZW_UP.upd" "$damaged"
printf 'X' | dd of="$damaged" bs=1 seek=0 conv=notrunc status=none   # 'UPD ' becomes 'XPD '
configure -DVRQ_SHIP_UPDATE_FILE="$damaged"
if out=$(cmake --build "$build" --target vrq_package_files 2>&1); then
    echo "FAIL: the build took a damaged update file"
    status=1
elif grep -q "refused by updtool verify" <<< "$out"; then
    echo "ok: refused: $(grep -F "$damaged: " <<< "$out" | sed 's/^ *//')"
else
    echo "FAIL: the build failed for another reason:"
    echo "$out" | tail -20
    status=1
fi
rm -f "$damaged"

exit $status
