#!/usr/bin/env bash
# The package stage of scripts/test.sh, on an already built folder (default
# build; a folder with the open test USB IDs only with VRQ_TEST_PACKAGE=1):
# the Debian package and the RPM as built, and the same two shipping
# the demo update file.  The Debian packages and their debug-symbol packages
# go through lintian (in one run); the RPMs are signed with a key made for
# the check and go through rpmlint (in one run); every package through
# scripts/check-package.sh, and each RPM's files are compared with its
# Debian package's.  Last, a damaged update file, which the build's check
# must refuse.  Leaves the folder configured as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
JOBS=${JOBS:-2}
status=0

# Builds the package; prints its path, or what went wrong on stderr.  Its
# debug-symbol package (.ddeb) lies beside it.
package ()
{
    local out
    rm -f "$build"/vrq-update-program_*.deb "$build"/vrq-update-program-dbgsym_*.ddeb
    if ! out=$(cmake --build "$build" -j "$JOBS" --target vrq_package_files vrq_manpages 2>&1 \
               && cd "$build" && cpack -G DEB 2>&1); then
        echo "$out" | tail -30 >&2
        return 1
    fi
    ls "$build"/vrq-update-program_*.deb
}

# The RPM of what package built; prints its path.  Its -debuginfo package
# lies beside it.
package_rpm ()
{
    local out
    rm -f "$build"/vrq-update-program-*.rpm
    if ! out=$(cd "$build" && cpack -G RPM 2>&1); then
        echo "$out" | tail -30 >&2
        return 1
    fi
    ls "$build"/vrq-update-program-[0-9]*.rpm
}

# take PACKAGE: moves it and the debug package beside it into $debs; prints
# its new path.
take ()
{
    case "$1" in
        *.deb) mv "$build"/vrq-update-program-dbgsym_*.ddeb "$debs/" ;;
        *.rpm) mv "$build"/vrq-update-program-debuginfo-*.rpm "$debs/" ;;
    esac
    mv "$1" "$debs/"
    echo "$debs/$(basename "$1")"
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
plain_rpm=""
if deb=$(package); then
    plain=$(take "$deb")
    echo "   $plain"
    if rpm=$(package_rpm); then
        plain_rpm=$(take "$rpm")
        echo "   $plain_rpm"
    else
        echo "FAIL: the RPM could not be built"
        status=1
    fi
else
    echo "FAIL: the package could not be built"
    status=1
fi

cmake --build "$build" -j "$JOBS" --target vrq_demo_update_file > /dev/null
configure -DVRQ_SHIP_UPDATE_FILE="$PWD/$build/App/Demo/VRQ-4700PZW_UP.upd"
shipped=""
shipped_rpm=""
if deb=$(package); then
    shipped=$(take "$deb")
    echo "   $shipped"
    case "$shipped" in
        *_0.0.0.1+fw1.23${marker}_*.deb) echo "ok: the package version carries the firmware's${marker:+ and the test marker}" ;;
        *) echo "FAIL: package version without +fw1.23${marker}: $shipped"; status=1 ;;
    esac
    if rpm=$(package_rpm); then
        shipped_rpm=$(take "$rpm")
        echo "   $shipped_rpm"
        case "$shipped_rpm" in
            *-0.0.0.1+fw1.23${marker}-1.*.rpm) echo "ok: the RPM's version carries the firmware's${marker:+ and the test marker}" ;;
            *) echo "FAIL: RPM version without +fw1.23${marker}: $shipped_rpm"; status=1 ;;
        esac
    else
        echo "FAIL: the RPM with the demo update file could not be built"
        status=1
    fi
else
    echo "FAIL: the package with the demo update file could not be built"
    status=1
fi

# One lintian run for all (its start-up is most of its time).
if [ -n "$plain$shipped" ]; then
    if lintian --fail-on error,warning --display-info --pedantic $plain $shipped "$debs"/*.ddeb 2>&1 | sed 's/^/    /'; then
        echo "ok: lintian: no error, no warning"
    else
        echo "FAIL: lintian reports an error or a warning"
        status=1
    fi
fi

# rpmlint counts an unsigned package as an error, so the RPMs are signed
# first: with a key made for this check (a release signs with its own, see
# the README), which rpm then trusts in a database of its own (HOME holds
# an .rpmmacros that points rpm there), never in the machine's.
rpm_lint ()
{
    local work status=0
    work=$(mktemp -d)
    mkdir -m 0700 "$work/gnupg"
    if gpg --homedir "$work/gnupg" --batch --quiet --passphrase '' \
           --quick-gen-key "VRQ package check <package-check@vrq.example>" rsa3072 sign 1d 2> "$work/log" \
       && rpmsign --addsign --define "__gpg $(command -v gpg)" --define "_gpg_path $work/gnupg" \
                  --define "_gpg_name package-check@vrq.example" "$@" < /dev/null > "$work/log" 2>&1 \
       && gpg --homedir "$work/gnupg" --armor --export > "$work/key.asc" 2>> "$work/log" \
       && echo "%_dbpath $work/rpmdb" > "$work/.rpmmacros" \
       && HOME="$work" rpmkeys --import "$work/key.asc" >> "$work/log" 2>&1; then
        # (rpmlint fails on errors only: a warning shows in its count)
        HOME="$work" rpmlint -c packaging/rpm/rpmlint.toml "$@" > "$work/lint" 2>&1 || true
        sed 's/^/    /' "$work/lint"
        if grep -qE ' checked; 0 errors, 0 warnings' "$work/lint"; then
            echo "ok: rpmlint: no error, no warning"
        else
            echo "FAIL: rpmlint reports an error or a warning"
            status=1
        fi
    else
        echo "FAIL: the RPMs could not be signed for the check:"
        sed 's/^/    /' "$work/log"
        status=1
    fi
    gpgconf --homedir "$work/gnupg" --kill gpg-agent 2> /dev/null || true
    rm -rf "$work"
    return $status
}

rpms=()
for rpm in "$plain_rpm" "$shipped_rpm"; do [ -z "$rpm" ] || rpms+=("$rpm"); done
if [ ${#rpms[@]} -gt 0 ]; then
    rpm_lint "${rpms[@]}" || status=1
fi

# same_layout DEB RPM: the RPM puts the same files and links in the same
# places as the Debian package, with the same modes and link targets.
same_layout ()
{
    local deb_list rpm_list
    deb_list=$(dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $1, $6, ($8 == "" ? "" : $8) }' | sed 's/ $//' | sort)
    rpm_list=$(rpm -qp --nosignature --qf '[%{FILEMODES:perms} %{FILENAMES} %{FILELINKTOS}\n]' "$2" | awk '$1 !~ /^d/' | sed 's/ $//' | sort)
    if [ "$deb_list" = "$rpm_list" ]; then
        echo "ok: $(basename "$2") holds the same $(wc -l <<< "$rpm_list") files and links as $(basename "$1")"
    else
        echo "FAIL: $(basename "$2") and $(basename "$1") differ (< Debian, > RPM):"
        diff <(echo "$deb_list") <(echo "$rpm_list") | grep '^[<>]' | sed 's/^/    /'
        return 1
    fi
}
if [ -n "$plain" ] && [ -n "$plain_rpm" ]; then same_layout "$plain" "$plain_rpm" || status=1; fi
if [ -n "$shipped" ] && [ -n "$shipped_rpm" ]; then same_layout "$shipped" "$shipped_rpm" || status=1; fi

# The packages of one build hold the same programs: each is judged once.
mkdir -p "$debs/checked"
if [ -n "$plain" ]; then
    echo "-- $(basename "$plain")"
    VRQ_SKIP_LINTIAN=1 VRQ_CHECKED_DIR="$debs/checked" scripts/check-package.sh "$plain" || status=1
fi
if [ -n "$shipped" ]; then
    echo "-- $(basename "$shipped")"
    VRQ_SKIP_LINTIAN=1 VRQ_CHECKED_DIR="$debs/checked" scripts/check-package.sh "$shipped" 1.23 || status=1
fi
if [ -n "$plain_rpm" ]; then
    echo "-- $(basename "$plain_rpm")"
    VRQ_CHECKED_DIR="$debs/checked" scripts/check-package.sh "$plain_rpm" || status=1
fi
if [ -n "$shipped_rpm" ]; then
    echo "-- $(basename "$shipped_rpm")"
    VRQ_CHECKED_DIR="$debs/checked" scripts/check-package.sh "$shipped_rpm" 1.23 || status=1
fi

echo "-- a damaged update file is refused by the build's check"
damaged=$(mktemp --suffix=.upd)
cp "$build/App/Demo/VRQ-4700PZW_UP.upd" "$damaged"
printf 'X' | dd of="$damaged" bs=1 seek=0 conv=notrunc status=none   # 'UPD ' becomes 'XPD '
check_dir=$(mktemp -d)
if out=$(cmake -DUPDTOOL="$build/tools/updtool" -DSHIP_FILE="$damaged" -DSHIPPED_NAME=VRQ-4700PZW_UP.upd \
               -DOUT_DIR="$check_dir" -DBASE_VERSION=0.0.0.1 -DMAINTAINER="x <x@x.example>" \
               -DCHANGELOG_IN=packaging/debian/changelog.in -DGZIP=gzip -DRPM_RELEASE=1 \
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
