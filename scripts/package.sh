#!/usr/bin/env bash
# The package stage of scripts/test.sh, on an already built folder (default
# build; a folder with the open test USB IDs only with VRQ_TEST_PACKAGE=1):
# the package as built and the same package shipping the demo update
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

# A build with the open test USB identifiers 1209:0001, which many unrelated
# devices carry, makes a test package only when one is asked for
# (VRQ_TEST_PACKAGE=1, as CI does); its version carries ~testids.
vid=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^VRQ_USB_VENDOR_ID:STRING=//p')
pid=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^VRQ_USB_PRODUCT_ID:STRING=//p')
marker=""
if [ -n "$vid" ] && [ -n "$pid" ] && [ $((vid)) -eq $((0x1209)) ] && [ $((pid)) -eq $((0x0001)) ]; then
    if [ "${VRQ_TEST_PACKAGE:-}" != 1 ]; then
        echo "refused: $build is configured with the open test USB IDs 1209:0001, whose udev rule would" >&2
        echo "give access to unrelated devices.  Configure it with -DVRQ_USB_VENDOR_ID=0x.... and" >&2
        echo "-DVRQ_USB_PRODUCT_ID=0x.... for a release, or set VRQ_TEST_PACKAGE=1 for a test package." >&2
        exit 2
    fi
    marker="~testids"
    echo "-- a test package (VRQ_TEST_PACKAGE=1): the open test USB IDs 1209:0001"
fi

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
        *_0.0.0.1+fw1.23${marker}_*.deb) echo "ok: the package version carries the firmware's${marker:+ and the test marker}" ;;
        *) echo "FAIL: package version without +fw1.23${marker}: $shipped"; status=1 ;;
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
