#!/usr/bin/env bash
# Checks the maintainer scripts of one built package, a Debian package or an
# RPM, its udev rule's access, its sysusers.d line and its AppStream modalias
# (part of scripts/check-package.sh):
#   - Debian: the control archive holds postinst and postrm, executable,
#     valid sh; RPM: the scriptlets before installation, after it and after
#     removal (as `rpm -qp --scripts` shows them) run by /bin/sh, valid sh;
#   - run in a throwaway folder with stand-ins for udevadm, getent, addgroup,
#     groupadd and systemd-sysusers as the only commands besides a few basic
#     tools, with udev "running" and "not running": they never fail; with
#     udev running they reload the rules, without it they leave udev alone;
#     the group is made as a system group only when it is missing (Debian:
#     addgroup; RPM: systemd-sysusers from the package's sysusers.d line,
#     groupadd where that tool is missing or fails); only the controller's
#     nodes get a change event (checked on a small sysfs in a private mount
#     namespace, as root); an RPM upgrade's removal step leaves udev alone;
#   - the rule gives the node to the seat's user (uaccess) and to the group
#     with mode 0660, never 0666, and the sysusers.d file names that group;
#   - the rule matches the controller's own HID device only (a matcher on a
#     small sysfs);
#   - the metainfo advertises a modalias only for identifiers a build names,
#     never for the open test pair 1209:0001.
# Nothing here touches the machine's udev or groups.
#
# usage: scripts/check-maintainer-scripts.sh PACKAGE GROUP
#   PACKAGE: a .deb or an .rpm
set -euo pipefail

pkg=$(readlink -f "$1")
group=$2
matcher=$(readlink -f "$(dirname "$0")/../tests/udev/rule_match.py")
failed=0
fail () { echo "FAIL: $*"; failed=1; }
ok () { echo "ok: $*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/control" "$work/root"

# The scripts, under the names this check runs them by, and the payload.
case "$pkg" in
    *.deb)
        kind=deb
        dpkg-deb -e "$pkg" "$work/control"
        dpkg-deb -x "$pkg" "$work/root"
        for script in postinst postrm; do
            path="$work/control/$script"
            if [ -x "$path" ] && sh -n "$path"; then
                ok "$script in the control archive, executable, valid sh"
            else
                fail "$script missing from the control archive, not executable or not valid sh"
            fi
        done
        ;;
    *.rpm)
        kind=rpm
        (cd "$work/root" && rpm2cpio "$pkg" | cpio -idm --quiet --no-absolute-filenames)
        scripts=$(rpm -qp --nosignature --scripts "$pkg")
        for entry in PREIN:pre:preinstall POSTIN:post:postinstall POSTUN:postun:postuninstall; do
            IFS=: read -r tag script name <<< "$entry"
            rpm -qp --nosignature --qf "%{$tag}" "$pkg" > "$work/control/$script"
            prog=$(rpm -qp --nosignature --qf "%{${tag}PROG}" "$pkg")
            if [ "$prog" = /bin/sh ] && grep -qF "$name scriptlet (using /bin/sh):" <<< "$scripts" \
               && [ -s "$work/control/$script" ] && sh -n "$work/control/$script"; then
                ok "$name scriptlet, run by /bin/sh, valid sh"
            else
                fail "$name scriptlet missing, not run by /bin/sh ($prog) or not valid sh"
            fi
        done
        ;;
    *)
        echo "usage: $0 PACKAGE.deb|PACKAGE.rpm GROUP" >&2
        exit 2
        ;;
esac

# Stand-ins: each call is logged; the udev and group state come from files.
stubs="$work/stubs"
mkdir -p "$stubs"
cat > "$stubs/udevadm" << 'STUB'
#!/bin/sh
echo "udevadm $*" >> "$VRQ_STUB_LOG"
case "$*" in
    *--ping*) [ -e "$VRQ_STUB_STATE/udev-running" ] ;;
    *) exit 0 ;;
esac
STUB
cat > "$stubs/getent" << 'STUB'
#!/bin/sh
echo "getent $*" >> "$VRQ_STUB_LOG"
[ "$1" = group ] && [ -e "$VRQ_STUB_STATE/group-$2" ] && echo "$2:x:990:" && exit 0
exit 2
STUB
cat > "$stubs/addgroup" << 'STUB'
#!/bin/sh
echo "addgroup $*" >> "$VRQ_STUB_LOG"
for last; do :; done
touch "$VRQ_STUB_STATE/group-$last"
STUB
cat > "$stubs/groupadd" << 'STUB'
#!/bin/sh
echo "groupadd $*" >> "$VRQ_STUB_LOG"
for last; do :; done
touch "$VRQ_STUB_STATE/group-$last"
STUB
# Reads its configuration from standard input ("-"); logs the line it got.
cat > "$stubs/systemd-sysusers" << 'STUB'
#!/bin/sh
line=$(cat)
echo "systemd-sysusers $* <$line>" >> "$VRQ_STUB_LOG"
[ -e "$VRQ_STUB_STATE/sysusers-fails" ] && exit 1
set -- $line
[ "$1" = g ] && touch "$VRQ_STUB_STATE/group-$2"
exit 0
STUB
chmod +x "$stubs"/*
all_tools="udevadm getent addgroup groupadd systemd-sysusers"

# run SCRIPT ARG UDEV(running|stopped) GROUP(present|missing) [TOOLS]: runs
# SCRIPT ARG with PATH holding only the stand-ins TOOLS (default all) and a
# few basic tools; prints the log, and "exit-failed" first when it failed.
# With VRQ_STATE set, the stand-ins' state is kept there from run to run.
run ()
{
    local state=${VRQ_STATE:-$work/state} log="$work/log" bin="$work/bin" tool
    if [ -z "${VRQ_STATE:-}" ]; then
        rm -rf "$state"
        mkdir -p "$state"
        [ "$3" = running ] && touch "$state/udev-running"
        [ "$4" = present ] && touch "$state/group-$group"
    fi
    : > "$log"
    rm -rf "$bin" && mkdir -p "$bin"
    for tool in ${5:-$all_tools}; do ln -s "$stubs/$tool" "$bin/$tool"; done
    for tool in grep cat touch; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
    if ! (cd "$work/root" && env PATH="$bin" VRQ_STUB_LOG="$log" VRQ_STUB_STATE="$state" \
              /bin/sh "$work/control/$1" "$2" < /dev/null > "$work/out" 2>&1); then
        echo "exit-failed"
        cat "$work/out"
    fi
    cat "$log"
}

# udev_use WHAT UDEV OUT: the script reloaded the rules with udev running,
# and used udev not at all without it.
udev_use ()
{
    if [ "$2" = running ] && [ "$(grep -c 'udevadm control --reload' <<< "$3" || true)" -ne 1 ]; then
        fail "$1 did not reload udev's rules: $3"
        return 1
    fi
    if [ "$2" = stopped ] && grep -q 'udevadm \(control --reload\|trigger\)' <<< "$3"; then
        fail "$1 used udev: $3"
        return 1
    fi
}

sysusers="$work/root/usr/lib/sysusers.d/vrq-update-program.conf"
sysusers_line=$(grep -vE '^[[:space:]]*(#|$)' "$sysusers" 2> /dev/null || true)
if [ "$sysusers_line" = "g $group - -" ]; then
    ok "sysusers.d: $sysusers_line"
else
    fail "usr/lib/sysusers.d/vrq-update-program.conf does not hold 'g $group - -': '$sysusers_line'"
fi

check_deb_scripts ()
{
    local udev grp out what arg adds
    for udev in running stopped; do
        for grp in missing present; do
            out=$(run postinst configure "$udev" "$grp")
            what="postinst configure (udev $udev, group $grp)"
            if grep -q exit-failed <<< "$out"; then fail "$what failed: $out"; continue; fi
            udev_use "$what" "$udev" "$out" || continue
            adds=$(grep -c "^addgroup --system .*$group\$" <<< "$out" || true)
            if [ "$grp" = missing ] && [ "$adds" -ne 1 ]; then fail "$what did not add the system group $group: $out"; continue; fi
            if [ "$grp" = present ] && grep -q '^addgroup' <<< "$out"; then fail "$what added the group again: $out"; continue; fi
            ok "$what"
        done
        for arg in remove purge; do
            out=$(run postrm "$arg" "$udev" present)
            what="postrm $arg (udev $udev)"
            if grep -q exit-failed <<< "$out"; then fail "$what failed: $out"; continue; fi
            udev_use "$what" "$udev" "$out" || continue
            ok "$what"
        done
    done

    # Twice in a row, as on a reinstall: the second finds the group made.
    rm -rf "$work/kept" && mkdir -p "$work/kept"
    out=$(VRQ_STATE="$work/kept" run postinst configure stopped missing; VRQ_STATE="$work/kept" run postinst configure stopped missing)
    if [ "$(grep -c '^addgroup' <<< "$out")" -eq 1 ] && ! grep -q exit-failed <<< "$out"; then
        ok "postinst twice adds the group once"
    else
        fail "postinst twice: $out"
    fi
}

check_rpm_scripts ()
{
    local out what udev arg tools case_ grp sysusers_state
    # Before installation: the group, by each way there is to make it.
    #   case: tools | group | sysusers fails | expected
    while IFS='|' read -r case_ tools grp sysusers_state; do
        [ -n "$case_" ] || continue
        rm -rf "$work/state" && mkdir -p "$work/state"
        [ "$grp" = present ] && touch "$work/state/group-$group"
        [ "$sysusers_state" = fails ] && touch "$work/state/sysusers-fails"
        out=$(VRQ_STATE="$work/state" run pre 1 stopped "$grp" "$tools")
        what="before installation: $case_"
        if grep -q exit-failed <<< "$out"; then fail "$what: failed: $out"; continue; fi
        if grep -q '^udevadm' <<< "$out"; then fail "$what: used udev: $out"; continue; fi
        case "$case_" in
            "systemd-sysusers makes the group")
                if ! grep -qxF "systemd-sysusers --replace=/usr/lib/sysusers.d/vrq-update-program.conf - <$sysusers_line>" <<< "$out" \
                   || grep -q '^groupadd' <<< "$out"; then
                    fail "$what: $out"
                    continue
                fi
                ;;
            "groupadd where systemd-sysusers is missing" | "groupadd where systemd-sysusers fails")
                if [ "$(grep -cx "groupadd --system $group" <<< "$out" || true)" -ne 1 ]; then fail "$what: $out"; continue; fi
                ;;
            "nothing when the group is there")
                if grep -q '^groupadd' <<< "$out"; then fail "$what: added it again: $out"; continue; fi
                ;;
            "neither tool: a message, no failure")
                if ! grep -q "group $group was not made" "$work/out"; then fail "$what: no message: $(cat "$work/out")"; continue; fi
                ;;
        esac
        if [ "$case_" != "neither tool: a message, no failure" ] && [ ! -e "$work/state/group-$group" ]; then
            fail "$what: no group $group afterwards: $out"
            continue
        fi
        ok "$what"
    done << CASES
systemd-sysusers makes the group|$all_tools|missing|works
groupadd where systemd-sysusers is missing|udevadm getent groupadd|missing|
groupadd where systemd-sysusers fails|$all_tools|missing|fails
nothing when the group is there|udevadm getent groupadd|present|
neither tool: a message, no failure|udevadm getent|missing|
CASES

    rm -rf "$work/kept" && mkdir -p "$work/kept"
    out=$(VRQ_STATE="$work/kept" run pre 1 stopped missing "udevadm getent groupadd"
          VRQ_STATE="$work/kept" run pre 2 stopped missing "udevadm getent groupadd")
    if [ "$(grep -c '^groupadd' <<< "$out")" -eq 1 ] && ! grep -q exit-failed <<< "$out"; then
        ok "before installation, twice: the group is added once"
    else
        fail "before installation, twice: $out"
    fi

    # After installation (1) and upgrade (2), after removal (0): the rule
    # applied where udev runs.  After the old version's removal in an
    # upgrade (1): nothing, the new version has applied its rule.
    for udev in running stopped; do
        for arg in 1 2; do
            out=$(run post "$arg" "$udev" present)
            what="after installation ($arg, udev $udev)"
            if grep -q exit-failed <<< "$out"; then fail "$what failed: $out"; continue; fi
            udev_use "$what" "$udev" "$out" || continue
            ok "$what"
        done
        out=$(run postun 0 "$udev" present)
        what="after removal (0, udev $udev)"
        if grep -q exit-failed <<< "$out"; then
            fail "$what failed: $out"
        elif udev_use "$what" "$udev" "$out"; then
            ok "$what"
        fi
        out=$(run postun 1 "$udev" present)
        what="after an upgrade's removal step (1, udev $udev)"
        if grep -q exit-failed <<< "$out" || grep -q '^udevadm' <<< "$out"; then fail "$what: $out"; else ok "$what: udev left alone"; fi
    done
}

case "$kind" in
    deb) check_deb_scripts ;;
    rpm) check_rpm_scripts ;;
esac

rules=$(ls "$work/root"/usr/lib/udev/rules.d/*.rules)
ids=$(sed -n 's/.*KERNELS=="0003:\([0-9A-F]\{4\}\):\([0-9A-F]\{4\}\)\.\*".*/\1 \2/p' "$rules" | tr 'A-F' 'a-f')
vid=${ids% *}; pid=${ids#* }

# Only the controller's nodes get a change event: a small sysfs of two
# hidraw nodes (another device's and the controller's) over the real one, in
# a private mount namespace (needs root; skipped without).
if unshare --mount true 2> /dev/null; then
    if [ "$kind" = deb ]; then applying="postinst configure postrm remove"; else applying="post 1 postun 0"; fi
    # shellcheck disable=SC2086 # pairs of script and argument
    set -- $applying
    while [ $# -ge 2 ]; do
        rm -rf "$work/state" && mkdir -p "$work/state" && touch "$work/state/udev-running" "$work/state/group-$group"
        : > "$work/log"
        # shellcheck disable=SC2016 # expanded by the inner shell
        unshare --mount env PATH="$stubs:$PATH" VRQ_STUB_LOG="$work/log" VRQ_STUB_STATE="$work/state" \
            HID_OURS="0003:0000${vid^^}:0000${pid^^}" SCRIPT="$work/control/$1" ARG="$2" sh -c '
            mount -t tmpfs none /sys/class/hidraw || exit 1
            mkdir -p /sys/class/hidraw/hidraw0/device /sys/class/hidraw/hidraw1/device
            printf "HID_ID=0003:0000046D:0000C52B\n" > /sys/class/hidraw/hidraw0/device/uevent
            printf "DRIVER=hid-generic\nHID_ID=%s\n" "$HID_OURS" > /sys/class/hidraw/hidraw1/device/uevent
            sh "$SCRIPT" "$ARG"' > "$work/out" 2>&1 || true
        if [ "$(grep -c '^udevadm trigger' "$work/log" || true)" -eq 1 ] \
           && grep -qx 'udevadm trigger --action=change /sys/class/hidraw/hidraw1' "$work/log"; then
            ok "$1 $2 sends a change event to the controller's node only"
        else
            fail "$1 $2's change events: $(cat "$work/log" "$work/out")"
        fi
        shift 2
    done
fi

# The rule's match, as udev matches it, on a small sysfs: the controller's
# node, not a sibling's of a composite device nor one below a hub with its IDs.
if out=$(python3 "$matcher" "$rules" "$vid" "$pid" 2>&1); then
    ok "udev rule matches the controller's own node only"
else
    fail "udev rule match: $out"
fi

# The rule: uaccess for the seat, the group with 0660 for the rest, no 0666.
rule=$(grep -vE '^[[:space:]]*(#|$)' "$rules")
if grep -q 'TAG+="uaccess"' <<< "$rule" && grep -q "GROUP=\"$group\"" <<< "$rule" && grep -q 'MODE="0660"' <<< "$rule" \
   && ! grep -qE 'MODE="0?[0-7]{2}[2367]"' <<< "$rule"; then
    ok "udev rule: uaccess, group $group, mode 0660"
else
    fail "udev rule access: $rule"
fi

# AppStream: a modalias only for identifiers the build names.
metainfo=$(ls "$work/root"/usr/share/metainfo/*.metainfo.xml)
if [ "$vid:$pid" = "1209:0001" ]; then
    if grep -q '<modalias>' "$metainfo"; then fail "the metainfo advertises the open test identifiers"; else ok "no modalias for the open test identifiers"; fi
else
    want="usb:v${vid^^}p${pid^^}d*"
    if grep -qF "<modalias>$want</modalias>" "$metainfo"; then ok "modalias $want"; else fail "the metainfo lacks <modalias>$want</modalias>"; fi
fi

exit $failed
