#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: controller_info
short_description: List the VRQ-4700PZW controllers attached to a host
description:
  - Lists the VRQ-4700PZW controllers attached to a host with
    C(vrq-update --list), with each one's node, USB port, firmware version and
    whether the user the task runs as may open it.
  - It never changes anything and sends nothing to a controller.
  - A host without a controller is not an error; it returns an empty list.
version_added: "1.0.0"
author:
  - VRQ updater developers
requirements:
  - C(vrq-update) (the vrq-update-program package) on the managed host
  - Python 3 on the managed host
options:
  executable:
    description:
      - The C(vrq-update) command to run, by name on the PATH or as a path.
    type: str
    default: vrq-update
attributes:
  check_mode:
    support: full
    details: It changes nothing, so it runs the same in check mode.
  diff_mode:
    support: none
notes:
  - The command is run from an argument list, never through a shell.
seealso:
  - module: vrq.updater.firmware
'''

EXAMPLES = r'''
- name: List the controllers
  vrq.updater.controller_info:
  register: info

- name: Show each controller's firmware
  ansible.builtin.debug:
    msg: "{{ item.node }} (USB {{ item.port }}): firmware {{ item.version }}"
  loop: "{{ info.controllers }}"
'''

RETURN = r'''
controllers:
  description: The attached controllers, in the order the command updates
    them (by USB location).
  returned: always
  type: list
  elements: dict
  contains:
    node:
      description: The controller's node.
      type: str
      sample: /dev/hidraw3
    port:
      description: Its USB port (location); C(usb:PORT) names it for the
        firmware module's I(device).
      type: str
      sample: "1-2"
    version:
      description: Its firmware version (null when it cannot be read).
      type: str
      sample: "1.00"
    access:
      description: Whether the user the task runs as may open it (an update
        needs it).
      type: bool
      sample: true
    error:
      description: Why it may not be opened.
      returned: when access is false
      type: str
      sample: Permission denied
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.vrq.updater.plugins.module_utils.vrq_update import (
    CommandOutputError,
    EXIT_NO_CONTROLLER,
    list_args,
    parse_list,
)


def run_module():
    module = AnsibleModule(
        argument_spec=dict(
            executable=dict(type='str', default='vrq-update'),
        ),
        supports_check_mode=True,
    )
    executable = module.params['executable']
    if not executable:
        module.fail_json(msg='executable must name the vrq-update command')
    if '/' not in executable:
        executable = module.get_bin_path(executable, required=True)

    args = list_args(executable)
    rc, out, err = module.run_command(args, data='n', expand_user_and_vars=False,
                                      errors='surrogate_then_replace')
    try:
        controllers = parse_list(out)
    except CommandOutputError as e:
        module.fail_json(msg='%s printed no usable list (%s): %s' % (executable, e, err.strip()[-2000:]),
                         rc=rc, cmd=args, stdout=out[-2000:], stderr=err[-2000:])
    # Exit 4 is the list's "none attached".
    if rc not in (0, EXIT_NO_CONTROLLER) or (rc == EXIT_NO_CONTROLLER) != (not controllers):
        module.fail_json(msg='%s --list ended with exit status %d: %s' % (executable, rc, err.strip()[-2000:]),
                         rc=rc, cmd=args, stdout=out[-2000:], stderr=err[-2000:])
    module.exit_json(changed=False, controllers=controllers)


def main():
    run_module()


if __name__ == '__main__':
    main()
