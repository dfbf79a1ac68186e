#!/usr/bin/env bash
# Checks the maintainer scripts of one built Debian package, its udev rule's
# access and its AppStream modalias (part of scripts/check-package.sh):
#   - the control archive holds postinst and postrm, executable, valid sh;
#   - run in a throwaway folder with stand-ins for udevadm, getent and
#     addgroup on PATH, with udev "running" and "not running": they never
#     fail; with udev running they reload the rules, without it they leave
#     udev alone; postinst makes the access group as a system group only
#     when it is missing; only the controller's nodes get a change event
#     (checked on a small sysfs in a private mount namespace, as root);
#   - the rule matches the controller's own HID device only (a matcher on a
#     small sysfs); it gives the node to the seat's user (uaccess) and to the
#     group with mode 0660, never 0666;
#   - the metainfo advertises a modalias only for identifiers a build names,
#     never for the open test pair 1209:0001.
# Nothing here touches the machine's udev or groups.
#
# usage: scripts/check-maintainer-scripts.sh DEB GROUP
set -euo pipefail

deb=$(readlink -f "$1")
group=$2
matcher=$(readlink -f "$(dirname "$0")/../tests/udev/rule_match.py")
failed=0
fail () { echo "FAIL: $*"; failed=1; }
ok () { echo "ok: $*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$deb" "$work/root"

for script in postinst postrm; do
    path="$work/control/$script"
    if [ -x "$path" ] && sh -n "$path"; then
        ok "$script in the control archive, executable, valid sh"
    else
        fail "$script missing from the control archive, not executable or not valid sh"
    fi
done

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
chmod +x "$stubs"/*

# run SCRIPT ARG UDEV(running|stopped) GROUP(present|missing): prints the log
run ()
{
    local state="$work/state" log="$work/log"
    rm -rf "$state" "$log"
    mkdir -p "$state"
    touch "$log"
    [ "$3" = running ] && touch "$state/udev-running"
    [ "$4" = present ] && touch "$state/group-$group"
    if ! (cd "$work/root" && env PATH="$stubs:$PATH" VRQ_STUB_LOG="$log" VRQ_STUB_STATE="$state" \
              sh "$work/control/$1" "$2" > "$work/out" 2>&1); then
        echo "exit-failed"
        cat "$work/out"
    fi
    cat "$log"
}

for udev in running stopped; do
    for grp in missing present; do
        out=$(run postinst configure "$udev" "$grp")
        what="postinst configure (udev $udev, group $grp)"
        if grep -q exit-failed <<< "$out"; then fail "$what failed: $out"; continue; fi
        reloads=$(grep -c 'udevadm control --reload' <<< "$out" || true)
        adds=$(grep -c "^addgroup --system .*$group\$" <<< "$out" || true)
        if [ "$udev" = running ] && [ "$reloads" -ne 1 ]; then fail "$what did not reload udev's rules: $out"; continue; fi
        if [ "$udev" = stopped ] && grep -q 'udevadm \(control --reload\|trigger\)' <<< "$out"; then fail "$what used udev: $out"; continue; fi
        if [ "$grp" = missing ] && [ "$adds" -ne 1 ]; then fail "$what did not add the system group $group: $out"; continue; fi
        if [ "$grp" = present ] && grep -q '^addgroup' <<< "$out"; then fail "$what added the group again: $out"; continue; fi
        ok "$what"
    done
    for arg in remove purge; do
        out=$(run postrm "$arg" "$udev" present)
        what="postrm $arg (udev $udev)"
        if grep -q exit-failed <<< "$out"; then fail "$what failed: $out"; continue; fi
        if [ "$udev" = running ] && ! grep -q 'udevadm control --reload' <<< "$out"; then fail "$what did not reload udev's rules: $out"; continue; fi
        if [ "$udev" = stopped ] && grep -q 'udevadm \(control --reload\|trigger\)' <<< "$out"; then fail "$what used udev: $out"; continue; fi
        ok "$what"
    done
done

# Twice in a row, as on a reinstall: the second finds the group made.
rm -rf "$work/state2"
out=$( (cd "$work/root" && mkdir -p "$work/state2" && touch "$work/log2" \
        && for _ in 1 2; do env PATH="$stubs:$PATH" VRQ_STUB_LOG="$work/log2" VRQ_STUB_STATE="$work/state2" \
                               sh "$work/control/postinst" configure; done && cat "$work/log2") 2>&1) || true
if [ "$(grep -c '^addgroup' <<< "$out")" -eq 1 ]; then ok "postinst twice adds the group once"; else fail "postinst twice: $out"; fi

rules=$(ls "$work/root"/usr/lib/udev/rules.d/*.rules)
ids=$(sed -n 's/.*KERNELS=="0003:\([0-9A-F]\{4\}\):\([0-9A-F]\{4\}\)\.\*".*/\1 \2/p' "$rules" | tr 'A-F' 'a-f')
vid=${ids% *}; pid=${ids#* }

# Only the controller's nodes get a change event: a small sysfs of two
# hidraw nodes (another device's and the controller's) over the real one, in
# a private mount namespace (needs root; skipped without).
if unshare --mount true 2> /dev/null; then
    rm -rf "$work/state" && mkdir -p "$work/state" && touch "$work/state/udev-running" "$work/state/group-$group"
    : > "$work/log"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount env PATH="$stubs:$PATH" VRQ_STUB_LOG="$work/log" VRQ_STUB_STATE="$work/state" \
        HID_OURS="0003:0000${vid^^}:0000${pid^^}" SCRIPT="$work/control/postinst" sh -c '
        mount -t tmpfs none /sys/class/hidraw || exit 1
        mkdir -p /sys/class/hidraw/hidraw0/device /sys/class/hidraw/hidraw1/device
        printf "HID_ID=0003:0000046D:0000C52B\n" > /sys/class/hidraw/hidraw0/device/uevent
        printf "DRIVER=hid-generic\nHID_ID=%s\n" "$HID_OURS" > /sys/class/hidraw/hidraw1/device/uevent
        sh "$SCRIPT" configure' > "$work/out" 2>&1 || true
    if grep -qx 'udevadm trigger --action=change /sys/class/hidraw/hidraw1' "$work/log"; then
        ok "postinst sends a change event to the controller's node only"
    else
        fail "postinst's change events: $(cat "$work/log" "$work/out")"
    fi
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
