#!/usr/bin/env bash
# Checks one built package, a Debian package or an RPM:
#   - lintian reports no error and no warning (info and pedantic tags are
#     shown, not failed on; Debian packages only: scripts/package.sh runs
#     rpmlint on the RPMs);
#   - every command in usr/bin has a manual page and is named in the
#     package description, and the hand-written page
#     of the window program names every option and environment variable the
#     program's sources read;
#   - the desktop entry and the AppStream data validate, and the udev rule
#     is well formed and names the build's USB identifiers;
#   - the three programs are hardened (hardening-check says yes to every
#     line), stripped, without the sections a distribution strips, and their
#     debug symbols are in the debug package beside this one (.ddeb or
#     -debuginfo .rpm), found by the programs' build IDs;
#   - the installed layout works: unpacked into a throwaway root, the
#     launcher link in usr/bin leads to the real program, which, started
#     through the link and through the desktop entry's Exec line (under
#     Xvfb, for a moment), looks for its update file beside itself and finds
#     the shipped one; the command-line updater, started by name through
#     PATH from an unrelated folder, finds the same file.
#
# Nothing here updates a device: the window program is never driven, and
# the command-line updater is given a --device that cannot exist.
#
# usage: scripts/check-package.sh PACKAGE [FIRMWARE_VERSION]
#   PACKAGE: a .deb or an .rpm
#   FIRMWARE_VERSION: the version of the update file the package ships
#   (e.g. 1.23); without it the package must ship none.
set -euo pipefail
cd "$(dirname "$0")/.."

pkg=$(readlink -f "$1")
firmware=${2:-}
failed=0
fail () { echo "FAIL: $*"; failed=1; }
ok () { echo "ok: $*"; }

# unpack PACKAGE FOLDER: the package's files, as installing puts them.
unpack ()
{
    case "$1" in
        *.deb|*.ddeb) dpkg-deb -x "$1" "$2" ;;
        *.rpm) (cd "$2" && rpm2cpio "$1" | cpio -idm --quiet --no-absolute-filenames) ;;
        *) echo "not a .deb or an .rpm: $1" >&2; return 1 ;;
    esac
}

root=$(mktemp -d)
trap 'rm -rf "$root" "$root.debug"' EXIT
unpack "$pkg" "$root"
root=$(readlink -f "$root")

# --- lintian ------------------------------------------------------------------
# (VRQ_SKIP_LINTIAN=1: the caller has run it already)
if [ "${VRQ_SKIP_LINTIAN:-0}" = 1 ] || [[ "$pkg" != *.deb ]]; then
    :
elif lintian --fail-on error,warning --display-info --pedantic "$pkg" 2>&1 | sed 's/^/    /'; then
    ok "lintian: no error, no warning"
else
    fail "lintian reports an error or a warning"
fi

# --- manual pages, and the description names every command -------------------
if [[ "$pkg" = *.deb ]]; then
    description=$(dpkg-deb -f "$pkg" Description)
else
    description=$(rpm -qp --nosignature --qf '%{SUMMARY}\n%{DESCRIPTION}\n' "$pkg")
fi
for cmd in "$root"/usr/bin/*; do
    name=$(basename "$cmd")
    # (as a word of its own: vrq-update inside vrq-update-program does not count)
    if grep -qE -- "(^|[[:space:](])$name([[:space:],.;:)]|\$)" <<< "$description"; then
        ok "the package description names $name"
    else
        fail "the package description does not name usr/bin/$name"
    fi
    if [ -f "$root/usr/share/man/man1/$name.1.gz" ]; then
        ok "manual page for $name"
    else
        fail "no manual page usr/share/man/man1/$name.1.gz for usr/bin/$name"
    fi
done

page="$root/usr/share/man/man1/vrq-update-program.1.gz"
if [ -f "$page" ]; then
    text=$(zcat "$page" | sed 's/\\-/-/g; s/\\f[BIRP]//g')
    names=$(grep -ohE '"--[a-z][a-z-]+"' App/Common/Main.cpp | tr -d '"' | sort -u || true)
    names+=" "$(grep -rohE 'getenv \("VRQ_[A-Z_]+"' App --include='*.cpp' --exclude-dir=Demo --exclude-dir=Sim \
                 | sed 's/.*"\(VRQ_[A-Z_]*\)"/\1/' | sort -u || true)
    for n in $names; do
        if grep -qF -- "$n" <<< "$text"; then
            ok "vrq-update-program(1) documents $n"
        else
            fail "vrq-update-program(1) does not mention $n, which the program reads"
        fi
    done
fi

# --- desktop entry, AppStream data, udev rule -----------------------------------
desktop=$(ls "$root"/usr/share/applications/*.desktop)
if desktop-file-validate "$desktop"; then ok "desktop-file-validate"; else fail "desktop-file-validate"; fi

metainfo=$(ls "$root"/usr/share/metainfo/*.metainfo.xml)
if appstreamcli validate --no-net --pedantic "$metainfo" | sed 's/^/    /'; then
    ok "appstreamcli validate"
else
    fail "appstreamcli validate"
fi

# Debian 12's udevadm has no rule checker (udevadm verify came later), so
# the rule is checked here: every line a comma-separated list of known keys
# with a match (==, !=) or an assignment (=, +=, -=, :=) of a quoted value,
# matching only with match keys, and naming the build's identifiers.
rules=$(ls "$root"/usr/lib/udev/rules.d/*.rules)
key='(ACTION|DEVPATH|KERNEL|KERNELS|NAME|SYMLINK|SUBSYSTEM|SUBSYSTEMS|DRIVER|DRIVERS|ATTR\{[^}]+\}|ATTRS\{[^}]+\}|SYSCTL\{[^}]+\}|ENV\{[^}]+\}|TAG|TAGS|TEST(\{[^}]+\})?|PROGRAM|RESULT|OWNER|GROUP|MODE|SECLABEL\{[^}]+\}|RUN(\{[^}]+\})?|LABEL|GOTO|IMPORT\{[^}]+\}|OPTIONS)'
pair="$key(==|!=|=|\+=|-=|:=)\"[^\"]*\""
bad=$(grep -vE '^[[:space:]]*(#|$)' "$rules" | grep -vE "^$pair(,[[:space:]]*$pair)*[[:space:]]*\$" || true)
only_match=$(grep -vE '^[[:space:]]*(#|$)' "$rules" | grep -oE '(KERNELS?|SUBSYSTEMS?|ATTRS\{[^}]+\}|DRIVERS)(=|\+=|:=)"' || true)
# The controller's own HID device: KERNELS=="0003:VVVV:PPPP.*" below SUBSYSTEMS=="hid".
ids=$(sed -n 's/.*SUBSYSTEMS=="hid", KERNELS=="0003:\([0-9A-F]\{4\}\):\([0-9A-F]\{4\}\)\.\*".*/\1 \2/p' "$rules" | tr 'A-F' 'a-f')
vid=${ids% *}; pid=${ids#* }
if [ -z "$bad" ] && [ -z "$only_match" ] && [ -n "$ids" ] && grep -q 'KERNEL=="hidraw\*"' "$rules" && grep -q 'TAG+="uaccess"' "$rules" \
   && ! grep -q 'ATTRS{id' "$rules"; then
    ok "udev rule well formed (hidraw, HID device $vid:$pid, uaccess)"
else
    fail "udev rule: ${bad:-}${only_match:-} (vendor '$vid', product '$pid')"
fi

# A package for the open test IDs says so, in its version and description.
if [ "$vid:$pid" = "1209:0001" ]; then
    case "$pkg" in
        *.deb) version=$(dpkg-deb -f "$pkg" Version) ;;
        *) version=$(rpm -qp --nosignature --qf '%{VERSION}' "$pkg") ;;
    esac
    if [[ "$version" == *~testids ]] && grep -qF "for testing only: it matches the open test USB IDs 1209:0001" <<< "$description"; then
        ok "a test package: version $version, and its description says so"
    else
        fail "a package for the open test IDs 1209:0001 without ~testids in its version ($version) or the line in its description"
    fi
fi

# --- hardened, stripped programs; their debug symbols apart ---------------------
# hardening-check (devscripts) on each program: PIE, stack protector,
# fortified functions, RELRO, BIND_NOW, stack-clash protection, CET.  The
# programs carry no symbol table, no DWARF and none of the sections a
# distribution strips (.comment, .note); the debug package beside this one
# holds a .debug file with DWARF for each, found by its build ID.
case "$pkg" in
    *.deb) debug_pkg="$(dpkg-deb -f "$pkg" Package)-dbgsym_$(dpkg-deb -f "$pkg" Version)_$(dpkg-deb -f "$pkg" Architecture).ddeb" ;;
    *) debug_pkg=$(rpm -qp --nosignature --qf '%{NAME}-debuginfo-%{VERSION}-%{RELEASE}.%{ARCH}.rpm' "$pkg") ;;
esac
debug_pkg="$(dirname "$pkg")/$debug_pkg"
mkdir "$root.debug"
declare -A debug_ids=()
if [ -f "$debug_pkg" ] && unpack "$debug_pkg" "$root.debug"; then
    while IFS= read -r -d '' f; do
        if readelf -SW "$f" | grep -q '\] \.debug_info '; then
            debug_ids[$(readelf -n "$f" 2> /dev/null | sed -n 's/.*Build ID: //p')]=${f#"$root.debug"}
        fi
    done < <(find "$root.debug/usr/lib/debug" -name '*.debug' -type f -print0)
else
    fail "no debug package $(basename "$debug_pkg") beside the package"
fi

# Two lines cannot say yes for every program on every system, and are
# judged from the program itself there:
#   - "Control flow integrity": the linker marks a program for CET only when
#     every object in it is, and Debian 12's C start files (Scrt1.o, crti.o,
#     crtn.o from glibc) are not.  Where they are not, the program's own
#     code must carry the CET branch targets (endbr64) instead;
#   - "Stack clash protection" finds probes only in a program that has a
#     frame larger than a page.  "unknown" passes when no frame in the
#     program is allocated in one step larger than a page.
start_files_cet=no
if readelf -n "$(gcc -print-file-name=Scrt1.o)" 2> /dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
    start_files_cet=yes
fi

# hardening_verdict FILE: what hardening-check finds, as one line after
# "yes on ..." (true), or its whole report (false).
hardening_verdict ()
{
    local file=$1 report lines not_yes why="" disassembly="" big
    report=$(hardening-check "$file" 2>&1 || true)
    lines=$(grep -c '^ ' <<< "$report" || true)
    not_yes=$(grep '^ ' <<< "$report" | grep -vE ': yes( \(.*\))?$' || true)
    if grep -q '^ Control flow integrity: no' <<< "$not_yes" && [ "$start_files_cet" = no ]; then
        disassembly=$(objdump -d --no-show-raw-insn "$file")
        if grep -q 'endbr64' <<< "$disassembly"; then
            not_yes=$(grep -v '^ Control flow integrity: no' <<< "$not_yes" || true)
            why+=" CET no: the system's C start files are not marked, the program's code has its branch targets."
        fi
    fi
    if grep -q '^ Stack clash protection: unknown' <<< "$not_yes"; then
        [ -n "$disassembly" ] || disassembly=$(objdump -d --no-show-raw-insn "$file")
        # shellcheck disable=SC2016 # a literal $ in the patterns
        big=$(grep -oE 'sub +\$0x[0-9a-f]+,%rsp' <<< "$disassembly" | sed 's/.*\$0x\([0-9a-f]*\),.*/\1/' \
              | while read -r hex; do [ $((16#$hex)) -gt 4096 ] && echo "0x$hex"; done | head -3 || true)
        if [ -z "$big" ]; then
            not_yes=$(grep -v '^ Stack clash protection: unknown' <<< "$not_yes" || true)
            why+=" stack clash unknown: no frame larger than a page, nothing to probe."
        fi
    fi
    if [ "$lines" -ge 7 ] && [ -z "$not_yes" ]; then
        if [ -z "$why" ]; then
            echo "yes on all $lines lines"
        else
            echo "yes on the other lines;$why"
        fi
        return 0
    fi
    echo "$report"
    return 1
}

# VRQ_CHECKED_DIR (optional): a folder where the verdict on a program is
# kept by the program's SHA-256, so that the same program in another package
# of the same build (the same bytes) is not taken apart again.
checked_dir=${VRQ_CHECKED_DIR:-}

for program in usr/lib/vrq-update-program/VRQUpdateProgram usr/bin/vrq-update usr/bin/updtool; do
    file="$root/$program"
    kept_verdict=""
    [ -z "$checked_dir" ] || kept_verdict="$checked_dir/$(sha256sum "$file" | cut -d' ' -f1)"
    if [ -n "$kept_verdict" ] && [ -s "$kept_verdict" ]; then
        ok "hardening-check $program: $(cat "$kept_verdict") (the same program as in a package checked before)"
    elif said=$(hardening_verdict "$file"); then
        ok "hardening-check $program: $said"
        [ -z "$kept_verdict" ] || printf '%s\n' "$said" > "$kept_verdict"
    else
        fail "hardening-check $program: $said"
    fi

    kept=$(readelf -SW "$file" | grep -oE '\] \.(symtab|debug_[a-z_]+|comment|note) ' | tr -d '] ' | tr '\n' ' ' || true)
    if file -b "$file" | grep -q ', stripped' && [ -z "$kept" ]; then
        ok "$program is stripped"
    else
        fail "$program is not stripped: $(file -b "$file" | grep -o 'not stripped' || true) $kept"
    fi

    id=$(readelf -n "$file" | sed -n 's/.*Build ID: //p')
    if [ -n "$id" ] && [ -n "${debug_ids[$id]:-}" ]; then
        ok "$program's debug symbols: ${debug_ids[$id]}"
    else
        fail "$program (build ID ${id:-none}) has no debug symbols in $(basename "$debug_pkg")"
    fi
done

# --- maintainer scripts, the rule's access, the metainfo's modalias -------------
group=$(sed -n 's/.*GROUP="\([^"]*\)".*/\1/p' "$rules")
scripts/check-maintainer-scripts.sh "$pkg" "${group:-vrq-update}" || failed=1

# --- installed layout ---------------------------------------------------------
appdir="$root/usr/lib/vrq-update-program"
link="$root/usr/bin/vrq-update-program"
if [ -L "$link" ] && [ "$(readlink -f "$link")" = "$appdir/VRQUpdateProgram" ] && [ -x "$appdir/VRQUpdateProgram" ]; then
    ok "usr/bin/vrq-update-program -> $(readlink "$link")"
else
    fail "usr/bin/vrq-update-program does not lead to usr/lib/vrq-update-program/VRQUpdateProgram"
fi

shipped="$appdir/VRQ-4700PZW_UP.upd"
if [ -n "$firmware" ]; then
    expected="vrq-update-file $shipped: passed"
    if [ -f "$shipped" ] && "$root/usr/bin/updtool" verify "$shipped" | grep -q "^ok: version $firmware,"; then
        ok "ships the update file, firmware $firmware"
    else
        fail "the update file with firmware $firmware is not shipped"
    fi
    # Its signature lies beside it; a build that trusts signing keys needs it
    # (updtool verify above has checked it with them).
    if [ -f "$shipped.minisig" ]; then
        ok "ships the update file's signature beside it"
    elif "$root/usr/bin/updtool" verify "$shipped" 2>/dev/null | grep -q "^signature: not checked"; then
        ok "ships no signature (this build checks none)"
    else
        fail "the update file's signature is not shipped"
    fi
else
    expected="vrq-update-file $shipped: file unreadable"
    if [ -e "$shipped" ] || [ -e "$shipped.minisig" ]; then fail "ships an update file (or a signature) although none was named"; else ok "ships no update file"; fi
fi

# Starts a command under Xvfb until the program has reported its update file
# (at most 30 s), then ends it; prints the report.  The program keeps its
# private folder in the session's runtime folder, as on a desktop: one of
# its own here, removed after, so that a machine without /run/user/<uid>
# is not left with the program's folder in /tmp.
report_of ()
{
    local log runtime
    log=$(mktemp)
    runtime=$(mktemp -d)
    XDG_RUNTIME_DIR=$runtime timeout 60 xvfb-run -a bash -c '
        log=$1; shift
        VRQ_REPORT_UPDATE_FILE=1 "$@" 2> "$log" &
        pid=$!
        for _ in $(seq 300); do
            grep -q "^vrq-update-file " "$log" && break
            kill -0 "$pid" 2> /dev/null || break
            sleep 0.1
        done
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    ' check "$log" "$@" || true
    grep "^vrq-update-file " "$log" || true
    rm -f "$log"
    rm -rf "$runtime"
}

got=$(report_of "$link")
if [ "$got" = "$expected" ]; then
    ok "started through usr/bin: $got"
else
    fail "started through usr/bin: expected '$expected', got '${got:-nothing}'"
fi

exec_line=$(sed -n 's/^Exec=//p' "$desktop" | head -1)
exec_words=()
for w in $exec_line; do
    case "$w" in %?) ;; *) exec_words+=("$w") ;; esac
done
got=$(report_of env "PATH=$root/usr/bin:$PATH" "${exec_words[@]}")
if [ "$got" = "$expected" ]; then
    ok "started by the desktop entry's Exec line ($exec_line): $got"
else
    fail "started by Exec=$exec_line: expected '$expected', got '${got:-nothing}'"
fi

# The command-line updater finds the program's update file from its own real
# location, whatever the working directory: started by name through PATH
# from an unrelated folder, it gets past the shipped file (exit 4: no
# controller at the node asked for) or stops at the missing one (exit 3),
# naming that file either way.  It never reaches a device: --device names a
# node that cannot exist, and no device is opened before the file is checked.
nowhere=/nonexistent/vrq-check-package/hidraw-none
elsewhere=$(mktemp -d)
if [ -n "$firmware" ]; then want=4; else want=3; fi
set +e
json=$(cd "$elsewhere" && PATH="$root/usr/bin:$PATH" timeout 30 vrq-update --device "$nowhere" --yes --json < /dev/null 2> "$elsewhere.err")
rc=$?
set -e
if [ -n "$firmware" ]; then version="\"$firmware\""; else version=null; fi
if [ "$rc" -eq "$want" ] && grep -qF "\"file\": {\"path\": \"$shipped\", \"version\": $version}" <<< "$json"; then
    ok "vrq-update started by name from $elsewhere takes $shipped (exit $rc)"
else
    fail "vrq-update started by name from $elsewhere: expected exit $want naming $shipped, got $rc: $json $(cat "$elsewhere.err")"
fi
rm -rf "$elsewhere" "$elsewhere.err"

exit $failed
