#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware
short_description: Bring a host's VRQ-4700PZW controllers to an update file's firmware
description:
  - Updates the firmware of the VRQ-4700PZW controllers attached to a host
    with C(vrq-update), one controller after the other, to the version of
    the update file.
  - A controller that already has the file's version (or a newer one) is left
    alone, so the task reports C(changed) only when some controller was
    updated; a second run reports C(ok).
  - In check mode nothing is sent to any controller. Each is checked as for
    the update (the file, the controller, its access and lock, both
    versions) and the task reports which would be updated, from which
    version to which; with C(--diff) the versions before and after.
  - A failed update, a busy controller, a refused update file or a missing
    controller fails the task with the command's message and exit status.
    A controller that this user may not open fails it with the fix that
    C(vrq-update --doctor) gives.
  - There are no automatic retries. After a failure the remaining
    controllers of the host are not attempted; a firmware update is not
    something to repeat blindly. Run the task again once the cause is fixed.
version_added: "1.0.0"
author:
  - VRQ updater developers
requirements:
  - C(vrq-update) (the vrq-update-program package) on the managed host
  - Python 3 on the managed host
  - The user the task runs as may open the controller's node (member of the
    C(vrq-update) group, or root)
options:
  file:
    description:
      - The update file on the managed host.
      - Default is the update file of the installed package
        (C(/usr/lib/vrq-update-program/VRQ-4700PZW_UP.upd)).
    type: path
  device:
    description:
      - The controller to update, as its node (C(/dev/hidraw3)) or as
        C(usb:PORT) with its USB port as C(controller_info) returns it
        (C(usb:1-2)).
      - Default is every attached controller.
    type: str
  force:
    description:
      - Update also a controller that already has the file's version or a
        newer one. Such a task is changed on every run.
    type: bool
    default: false
  wait:
    description:
      - Seconds to wait for the controller to be connected when none (or not
        the one named by I(device)) is attached. C(0) does not wait.
    type: int
    default: 0
  executable:
    description:
      - The C(vrq-update) command to run, by name on the PATH or as a path.
    type: str
    default: vrq-update
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
notes:
  - The command is run from an argument list, never through a shell.
  - Use C(serial) or C(throttle) in the play to choose how many hosts update
    at once.
seealso:
  - module: vrq.updater.controller_info
'''

EXAMPLES = r'''
- name: Update every attached controller to the package's firmware
  vrq.updater.firmware:

- name: Update the controller on USB port 1-2 from a file of our own
  vrq.updater.firmware:
    file: /srv/firmware/VRQ-4700PZW_UP.upd
    device: usb:1-2
    wait: 30

- name: See what would change, without sending anything
  vrq.updater.firmware:
  check_mode: true
  diff: true
  register: plan
'''

RETURN = r'''
controllers:
  description: One entry per controller that the task concerned, in the order
    they were handled.
  returned: always
  type: list
  elements: dict
  contains:
    node:
      description: The controller's node.
      type: str
      sample: /dev/hidraw3
    port:
      description: Its USB port (location).
      type: str
      sample: "1-2"
    version_before:
      description: Its firmware version before the task (null when unknown).
      type: str
      sample: "1.00"
    version_after:
      description: Its firmware version after the task, as the controller
        reports it after its restart (found by its USB port); in check mode
        the version it would have; null when it was not seen again.
      type: str
      sample: "1.23"
    result:
      description: The outcome for this controller. C(complete),
        C(up-to-date), C(would-update) (check mode), C(not-attempted) (after
        a failure at another controller), or the command's failure
        (C(failed), C(interrupted), C(busy), C(no-access), C(no-controller),
        C(file-refused), ...).
      type: str
      sample: complete
    message:
      description: The command's message for this controller.
      type: str
      sample: the update is complete; the controller reports firmware 1.23
    exit_status:
      description: The command's exit status for this controller (null when
        it was not run).
      type: int
      sample: 0
    changed:
      description: Whether this controller was (in check mode, would be)
        updated.
      type: bool
    failed:
      description: Whether this controller failed the task.
      type: bool
file:
  description: The update file the command used, and its version.
  returned: when the command read it
  type: dict
  contains:
    path:
      description: Its path on the host.
      type: str
      sample: /usr/lib/vrq-update-program/VRQ-4700PZW_UP.upd
    version:
      description: Its firmware version.
      type: str
      sample: "1.23"
rc:
  description: The command's exit status of the failure.
  returned: failed
  type: int
  sample: 1
fixes:
  description: The fixes C(vrq-update --doctor) gives, when a controller may
    not be opened.
  returned: when a controller may not be opened
  type: list
  elements: str
  sample:
    - "groups: add this user to the group vrq-update ..."
'''

import time

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.vrq.updater.plugins.module_utils.vrq_update import (
    CommandOutputError,
    EXIT_NO_ACCESS,
    EXIT_NO_CONTROLLER,
    controller_result,
    diff_of,
    doctor_args,
    doctor_fixes,
    list_args,
    not_attempted,
    parse_list,
    parse_outcome,
    select_controllers,
    summary,
    update_args,
    validate_device,
)

MAX_WAIT = 999999


class Runner:
    """Runs the command for the module and reads what it prints."""

    def __init__(self, module, executable):
        self.module = module
        self.executable = executable

    def run(self, args):
        # An argument list, no shell, and no expansion of $VARS or ~ in
        # values that came from the command's own output.  Standard input
        # is a pipe, never a terminal: without --yes the command refuses
        # rather than ask.
        return self.module.run_command(args, data='n', expand_user_and_vars=False,
                                       errors='surrogate_then_replace')

    def bad_output(self, args, rc, out, err, why):
        self.module.fail_json(msg='%s printed no usable result (%s): %s' % (args[0], why, err.strip()[-2000:]),
                              rc=rc, cmd=args, stdout=out[-2000:], stderr=err[-2000:])

    def controllers(self):
        args = list_args(self.executable)
        rc, out, err = self.run(args)
        try:
            listed = parse_list(out)
        except CommandOutputError as e:
            self.bad_output(args, rc, out, err, str(e))
        if rc not in (0, EXIT_NO_CONTROLLER):
            self.bad_output(args, rc, out, err, 'exit status %d' % rc)
        return listed

    def update(self, **kwargs):
        args = update_args(self.executable, **kwargs)
        rc, out, err = self.run(args)
        try:
            outcome = parse_outcome(out)
        except CommandOutputError as e:
            self.bad_output(args, rc, out, err, str(e))
        if outcome['exit_status'] != rc:
            self.bad_output(args, rc, out, err, 'its JSON says exit status %d' % outcome['exit_status'])
        return outcome

    def fixes(self, update_file, node):
        rc, out, err = self.run(doctor_args(self.executable, update_file, node))
        return doctor_fixes(out)


def reread_version(controllers, result):
    """The version of an updated controller in a new list: found by its USB
    port where it has one (its node may be another after its restart),
    else by its node; None when it is not there."""
    for c in controllers:
        if (c['port'] == result['port']) if result['port'] else (c['node'] == result['node']):
            return c['version']
    return None


def wait_for_port(runner, device, seconds):
    """usb:PORT is found through the list, which is read again each second
    until the controller is there or the time is up."""
    end = time.monotonic() + seconds
    while True:
        found = select_controllers(runner.controllers(), device)
        if found or time.monotonic() >= end:
            return found
        time.sleep(1)


def run_module():
    module = AnsibleModule(
        argument_spec=dict(
            file=dict(type='path'),
            device=dict(type='str'),
            force=dict(type='bool', default=False),
            wait=dict(type='int', default=0),
            executable=dict(type='str', default='vrq-update'),
        ),
        supports_check_mode=True,
    )
    p = module.params
    check_mode = module.check_mode

    if p['wait'] < 0 or p['wait'] > MAX_WAIT:
        module.fail_json(msg='wait must be between 0 and %d seconds' % MAX_WAIT)
    problem = validate_device(p['device'])
    if problem:
        module.fail_json(msg=problem)
    executable = p['executable']
    if not executable:
        module.fail_json(msg='executable must name the vrq-update command')
    if '/' not in executable:
        executable = module.get_bin_path(executable, required=True)

    runner = Runner(module, executable)
    device = p['device']
    common = dict(update_file=p['file'], force=p['force'], confirm=not check_mode)

    targets = select_controllers(runner.controllers(), device)
    if not targets and device and device.startswith('usb:') and p['wait'] > 0:
        targets = wait_for_port(runner, device, p['wait'])

    results = []
    state = dict(file=None, rc=None, fixes=[])

    def handle(outcome, listed):
        if outcome['file_path']:
            state['file'] = {'path': outcome['file_path'], 'version': outcome['file_version']}
        r = controller_result(outcome, check_mode, listed)
        if r['changed'] and not check_mode and r['version_after'] is None:
            # The command did not see it come back (it may come back at
            # another node): its version is read once more from the list,
            # by its USB port.
            r['version_after'] = reread_version(runner.controllers(), r)
        results.append(r)
        if r['failed'] and state['rc'] is None:
            state['rc'] = r['exit_status'] if r['exit_status'] is not None else 1
            if outcome['exit_status'] == EXIT_NO_ACCESS:
                state['fixes'] = runner.fixes(p['file'], r['node'])
        return r

    if not targets:
        if device and device.startswith('usb:'):
            module.fail_json(msg='no VRQ-4700PZW at %s (vrq.updater.controller_info lists the attached ones)' % device,
                             rc=EXIT_NO_CONTROLLER, controllers=[], changed=False)
        # None attached (or not the node asked for): one run, which waits
        # for it as the command does and says what it found.
        handle(runner.update(node=device, wait=p['wait'], **common), None)
    else:
        for i, listed in enumerate(targets):
            r = handle(runner.update(node=listed['node'], **common), listed)
            if r['failed'] and not check_mode:
                # No further update on this host after a failed one.
                results.extend(not_attempted(t, listed['node']) for t in targets[i + 1:])
                break

    changed, failure, msg = summary(results, check_mode)
    out = dict(changed=changed, controllers=results, msg=msg)
    if state['file']:
        out['file'] = state['file']
    if module._diff:
        out['diff'] = diff_of(results)
    if failure is not None:
        if state['fixes']:
            out['fixes'] = state['fixes']
            out['msg'] = msg + ' Fix: ' + ' '.join(state['fixes'])
        module.fail_json(rc=state['rc'], **out)
    for r in results:
        if r['result'] == 'complete' and state['file'] and r['version_after'] != state['file']['version']:
            # Complete, but the controller was not seen with the new version.
            module.warn('%s: the update is complete, but the controller %s (the file has %s); check it with '
                        'vrq.updater.controller_info' % (r['node'], 'reports firmware %s' % r['version_after'] if r['version_after']
                                                         else 'was not seen again', state['file']['version']))
    module.exit_json(**out)


def main():
    run_module()


if __name__ == '__main__':
    main()
