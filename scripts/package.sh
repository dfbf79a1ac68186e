#!/usr/bin/env bash
# The package stage of scripts/test.sh, on an already built folder (default
# build): the package as built and the same package shipping the demo update
# file, both through lintian (in one run) and scripts/check-package.sh; and a
# damaged update file, which the build's check must refuse.  Leaves the
# folder configured as it was.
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

# Configure quietly: the warnings were shown when the folder was configured.
configure () { cmake -S . -B "$build" "$@" > /dev/null 2>&1; }
ship=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^VRQ_SHIP_UPDATE_FILE:FILEPATH=//p')

debs=$(mktemp -d)
trap 'configure -DVRQ_SHIP_UPDATE_FILE="$ship"; rm -rf "$debs"' EXIT

echo "-- building the package without an update file, and with the demo update file (firmware 1.23)"
[ -z "$ship" ] || configure -DVRQ_SHIP_UPDATE_FILE=
plain=""
if deb=$(package); then
    mv "$deb" "$debs/" && plain="$debs/$(basename "$deb")"
    echo "   $plain"
else
    echo "FAIL: the package could not be built"
    status=1
fi

cmake --build "$build" -j "$JOBS" --target vrq_demo_update_file > /dev/null
configure -DVRQ_SHIP_UPDATE_FILE="$PWD/$build/App/Demo/VRQ-4700PZW_UP.upd"
shipped=""
if deb=$(package); then
    mv "$deb" "$debs/" && shipped="$debs/$(basename "$deb")"
    echo "   $shipped"
    case "$shipped" in
        *_0.0.0.1+fw1.23_*.deb) echo "ok: the package version carries the firmware's" ;;
        *) echo "FAIL: package version without +fw1.23: $shipped"; status=1 ;;
    esac
else
    echo "FAIL: the package with the demo update file could not be built"
    status=1
fi

# One lintian run for both (its start-up is most of its time).
if [ -n "$plain$shipped" ]; then
    if lintian --fail-on error,warning --display-info --pedantic $plain $shipped 2>&1 | sed 's/^/    /'; then
        echo "ok: lintian: no error, no warning"
    else
        echo "FAIL: lintian reports an error or a warning"
        status=1
    fi
fi

if [ -n "$plain" ]; then
    echo "-- $(basename "$plain")"
    VRQ_SKIP_LINTIAN=1 scripts/check-package.sh "$plain" || status=1
fi
if [ -n "$shipped" ]; then
    echo "-- $(basename "$shipped")"
    VRQ_SKIP_LINTIAN=1 scripts/check-package.sh "$shipped" 1.23 || status=1
fi

echo "-- a damaged update file is refused by the build's check"
damaged=$(mktemp --suffix=.upd)
cp "$build/App/Demo/VRQ-4700PZW_UP.upd" "$damaged"
printf 'X' | dd of="$damaged" bs=1 seek=0 conv=notrunc status=none   # 'UPD ' becomes 'XPD '
check_dir=$(mktemp -d)
if out=$(cmake -DUPDTOOL="$build/tools/updtool" -DSHIP_FILE="$damaged" -DSHIPPED_NAME=VRQ-4700PZW_UP.upd \
               -DOUT_DIR="$check_dir" -DBASE_VERSION=0.0.0.1 -DMAINTAINER="x <x@x.example>" \
               -DCHANGELOG_IN=packaging/debian/changelog.in -DGZIP=gzip \
               -P packaging/PackageFiles.cmake 2>&1); then
    echo "FAIL: the build's check took a damaged update file"
    status=1
elif grep -q "refused by updtool verify" <<< "$out" && [ ! -e "$check_dir/VRQ-4700PZW_UP.upd" ]; then
    echo "ok: refused: $(grep -F "$damaged: " <<< "$out" | sed 's/^ *//')"
else
    echo "FAIL: the check failed for another reason, or left the file to ship:"
    echo "$out" | tail -20
    status=1
fi
rm -rf "$damaged" "$check_dir"

exit $status
