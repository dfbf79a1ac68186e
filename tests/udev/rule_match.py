#!/usr/bin/env python3
"""The udev rule's match on a small sysfs tree, as udev matches it.

udev checks a rule's KERNEL, SUBSYSTEM, DRIVER and ATTR keys against the
device itself, and its KERNELS, SUBSYSTEMS, DRIVERS and ATTRS keys against
the device or one of its parents: all of those on the same one.  This
matcher does the same on a fake sysfs (a folder per device with its uevent,
a subsystem and a driver link, and attribute files), so the rule can be
checked against devices that are not plugged in.

The tree: the controller, a composite USB device whose first interface is
its HID device and whose second interface holds a HID device of another
identity; and a hub that carries the controller's USB IDs, with another
device on one of its ports.  Only the controller's own node may match.

usage: rule_match.py RULES_FILE VENDOR PRODUCT   (hex, e.g. 0x1209 0x0001)
"""
import fnmatch
import os
import re
import sys
import tempfile

DEVICE_KEYS = {"KERNEL", "SUBSYSTEM", "DRIVER"}
PARENT_KEYS = {"KERNELS", "SUBSYSTEMS", "DRIVERS"}


def parse_rules(path):
    """Each rule line as a list of (key, attribute, operator, value)."""
    rules = []
    pair = re.compile(r'\s*([A-Z]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(?:,|$)')
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            keys, pos = [], 0
            while pos < len(line):
                m = pair.match(line, pos)
                if not m:
                    raise SystemExit(f"cannot parse the rule at: {line[pos:]}")
                keys.append(m.groups())
                pos = m.end()
            rules.append(keys)
    return rules


def glob_match(value, pattern):
    # udev: shell glob, with "|" separating alternatives.
    return any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


class Device:
    def __init__(self, path):
        self.path = path

    def sysname(self):
        return os.path.basename(self.path)

    def link_name(self, name):
        target = os.path.join(self.path, name)
        return os.path.basename(os.readlink(target)) if os.path.islink(target) else ""

    def attribute(self, name):
        try:
            with open(os.path.join(self.path, name), encoding="utf-8") as f:
                return f.read().rstrip()
        except OSError:
            return None

    def value(self, key, attr):
        base = key.rstrip("S") if key in PARENT_KEYS or key == "ATTRS" else key
        if base == "KERNEL":
            return self.sysname()
        if base == "SUBSYSTEM":
            return self.link_name("subsystem")
        if base == "DRIVER":
            return self.link_name("driver")
        if base == "ATTR":
            return self.attribute(attr)
        raise SystemExit(f"key {key} is not known to this matcher")

    def parent(self):
        # The nearest folder above that is a device (has a uevent file).
        path = os.path.dirname(self.path)
        while os.path.basename(path) != "devices" and path != "/":
            if os.path.exists(os.path.join(path, "uevent")):
                return Device(path)
            path = os.path.dirname(path)
        return None


def key_matches(device, key, attr, op, pattern):
    value = device.value(key, attr)
    hit = value is not None and glob_match(value, pattern)
    return hit if op == "==" else not hit


def rule_matches(rule, device):
    matches = [k for k in rule if k[2] in ("==", "!=")]
    own = [k for k in matches if k[0] in DEVICE_KEYS or k[0] == "ATTR"]
    parents = [k for k in matches if k[0] in PARENT_KEYS or k[0] == "ATTRS"]
    other = [k for k in matches if k not in own and k not in parents]
    if other:
        raise SystemExit(f"keys {other} are not known to this matcher")
    if not all(key_matches(device, *k) for k in own):
        return False
    if not parents:
        return True
    d = device
    while d is not None:
        if all(key_matches(d, *k) for k in parents):
            return True
        d = d.parent()
    return False


# --- the fake sysfs -------------------------------------------------------------
def make_device(root, path, subsystem, driver=None, attributes=None, uevent=""):
    full = os.path.join(root, "devices", path)
    os.makedirs(full, exist_ok=True)
    with open(os.path.join(full, "uevent"), "w", encoding="utf-8") as f:
        f.write(uevent)
    os.makedirs(os.path.join(root, "bus", subsystem), exist_ok=True)
    os.symlink(os.path.join(root, "bus", subsystem), os.path.join(full, "subsystem"))
    if driver:
        os.makedirs(os.path.join(root, "bus", subsystem, "drivers", driver), exist_ok=True)
        os.symlink(os.path.join(root, "bus", subsystem, "drivers", driver), os.path.join(full, "driver"))
    for name, text in (attributes or {}).items():
        with open(os.path.join(full, name), "w", encoding="utf-8") as f:
            f.write(text + "\n")
    return full


def usb_device(root, path, vendor, product, hub=False):
    return make_device(root, path, "usb", "usb", {"idVendor": vendor, "idProduct": product,
                                                 "bDeviceClass": "09" if hub else "00"},
                       "DEVTYPE=usb_device\n")


def hid_node(root, interface_path, vendor, product, instance, node):
    name = f"0003:{vendor.upper()}:{product.upper()}.{instance:04X}"
    make_device(root, interface_path, "usb", "usbhid", {"bInterfaceNumber": f"{int(interface_path[-1]):02x}"},
                "DEVTYPE=usb_interface\n")
    hid = f"{interface_path}/{name}"
    make_device(root, hid, "hid", "hid-generic", None, f"HID_ID=0003:0000{vendor.upper()}:0000{product.upper()}\n")
    return Device(make_device(root, f"{hid}/hidraw/{node}", "hidraw", None, {"dev": "243:0"}, f"DEVNAME={node}\n"))


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    rules = parse_rules(sys.argv[1])
    vid, pid = (f"{int(a, 16) & 0xFFFF:04x}" for a in sys.argv[2:4])
    other_pid = f"{(int(pid, 16) + 1) & 0xFFFF:04x}"

    with tempfile.TemporaryDirectory() as root:
        bus = "pci0000:00/0000:00:14.0/usb1"
        # The controller, a composite device: its HID interface, and a
        # second interface holding a HID device of another identity.
        usb_device(root, f"{bus}/1-1", vid, pid)
        controller = hid_node(root, f"{bus}/1-1/1-1:1.0", vid, pid, 1, "hidraw0")
        sibling = hid_node(root, f"{bus}/1-1/1-1:1.1", vid, other_pid, 2, "hidraw1")
        # A hub with the controller's USB IDs, and a keyboard on its port.
        usb_device(root, f"{bus}/1-2", vid, pid, hub=True)
        usb_device(root, f"{bus}/1-2/1-2.1", "046d", "c31c")
        below_hub = hid_node(root, f"{bus}/1-2/1-2.1/1-2.1:1.0", "046d", "c31c", 3, "hidraw2")
        # Another device elsewhere.
        usb_device(root, f"{bus}/1-3", "046d", "c52b")
        elsewhere = hid_node(root, f"{bus}/1-3/1-3:1.0", "046d", "c52b", 4, "hidraw3")

        expected = [(controller, True, "the controller's HID interface"),
                    (sibling, False, "a sibling interface's HID device of another identity"),
                    (below_hub, False, "a device on the port of a hub with the controller's USB IDs"),
                    (elsewhere, False, "another device")]
        failed = False
        for device, want, what in expected:
            got = any(rule_matches(rule, device) for rule in rules)
            verdict = "matches" if got else "does not match"
            print(f"{'ok' if got == want else 'FAIL'}: the rule {verdict} {device.sysname()} ({what})")
            failed = failed or got != want
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
