# -*- coding: utf-8 -*-
# The modules end to end against a scripted vrq-update: which command lines
# they run (never --yes in check mode, one run per controller, no run after
# a failure, no retry), and what the task reports.

import json
import os
import unittest
from unittest import mock

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

from ansible_collections.vrq.updater.plugins.modules import controller_info, firmware

EXE = '/usr/bin/vrq-update'
FILE = '/usr/lib/vrq-update-program/VRQ-4700PZW_UP.upd'
FIXTURES = os.path.join(os.path.dirname(__file__), 'fixtures')


class Exited(Exception):
    def __init__(self, failed, result):
        super().__init__(result.get('msg'))
        self.failed = failed
        self.result = result


class FakeCommand:
    """vrq-update with controllers at nodes: version, and per node what an
    update does instead of completing (a failure's result and status)."""

    FILE_VERSION = '1.23'

    def __init__(self, controllers, faults=None, restart_at=None):
        self.controllers = controllers  # [(node, port, version, access)]
        self.faults = faults or {}
        self.restart_at = restart_at  # an updated controller comes back at this node, unseen by the command
        self.calls = []

    def outcome(self, result, status, ctl=None, message='', after=None):
        o = {'result': result, 'exitStatus': status, 'file': {'path': FILE, 'version': self.FILE_VERSION}}
        if ctl:
            o['controller'] = {'node': ctl[0], 'location': ctl[1], 'version': ctl[2], 'access': ctl[3]}
        if after:
            o['versionAfter'] = after
        o['message'] = message
        return json.dumps(o)

    def __call__(self, module, args, **kwargs):
        self.calls.append((list(args), kwargs))
        if '--list' in args:
            listed = [{'node': n, 'location': p, 'version': v, 'access': a} for n, p, v, a in self.controllers]
            return (0 if listed else 4), json.dumps({'controllers': listed}), ''
        if '--doctor' in args:
            with open(os.path.join(FIXTURES, 'doctor-no-access.json')) as f:
                return 6, f.read(), ''
        device = next((a.split('=', 1)[1] for a in args if a.startswith('--device=')), None)
        ctl = next((c for c in self.controllers if device in (None, c[0])), None)
        if ctl is None:
            return 4, self.outcome('no-controller', 4, message='Your VRQ-4700PZW is not connected.'), ''
        if not ctl[3]:
            return 6, self.outcome('no-access', 6, message='a VRQ-4700PZW is attached at %s but cannot be opened' % ctl[0]), ''
        if ctl[0] in self.faults:
            result, status = self.faults[ctl[0]]
            return status, self.outcome(result, status, ctl, message='the update %s at %s' % (result, ctl[0])), 'oops'
        if ctl[2] >= self.FILE_VERSION and '--force' not in args:
            return 0, self.outcome('up-to-date', 0, ctl, message='nothing to do'), ''
        if '--yes' not in args:
            return 2, self.outcome('not-confirmed', 2, ctl, message='standard input is not a terminal'), ''
        i = self.controllers.index(ctl)
        self.controllers[i] = (self.restart_at or ctl[0], ctl[1], self.FILE_VERSION, ctl[3])
        if self.restart_at:
            return 0, self.outcome('complete', 0, ctl, message='the update is complete; the controller has not come back yet'), ''
        return 0, self.outcome('complete', 0, ctl, message='the update is complete', after=self.FILE_VERSION), ''

    def updates(self):
        return [a for a, _ in self.calls if '--list' not in a and '--doctor' not in a]


def run(module, params, command, check_mode=False, diff=False):
    params = dict(params)
    params.setdefault('executable', EXE)
    params['_ansible_check_mode'] = check_mode
    params['_ansible_diff'] = diff

    warnings = []

    def leave(failed):
        def f(self, **result):
            if warnings:
                result['warnings'] = warnings
            raise Exited(failed, result)
        return f

    with mock.patch.object(basic, '_ANSIBLE_ARGS', to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': params}))), \
            mock.patch.object(basic.AnsibleModule, 'run_command', lambda self, args, **kw: command(self, args, **kw)), \
            mock.patch.object(basic.AnsibleModule, 'exit_json', leave(False)), \
            mock.patch.object(basic.AnsibleModule, 'fail_json', leave(True)), \
            mock.patch.object(basic.AnsibleModule, 'warn', lambda self, w: warnings.append(w)):
        try:
            module.main()
        except Exited as e:
            return e
    raise AssertionError('the module ended without a result')


TWO = [('/dev/hidraw1', '1-1', '1.00', True), ('/dev/hidraw3', '1-2', '1.23', True)]


class Firmware(unittest.TestCase):

    def test_updates_only_what_is_older_and_a_second_run_is_ok(self):
        cmd = FakeCommand(list(TWO))
        e = run(firmware, {}, cmd)
        self.assertFalse(e.failed, e.result)
        self.assertTrue(e.result['changed'])
        self.assertEqual([(r['node'], r['result'], r['version_before'], r['version_after']) for r in e.result['controllers']],
                         [('/dev/hidraw1', 'complete', '1.00', '1.23'), ('/dev/hidraw3', 'up-to-date', '1.23', '1.23')])
        self.assertEqual(cmd.updates(), [[EXE, '--json', '--yes', '--device=/dev/hidraw1'],
                                         [EXE, '--json', '--yes', '--device=/dev/hidraw3']])
        # Every run from an argument list, nothing expanded in it.
        for args, kwargs in cmd.calls:
            self.assertIsInstance(args, list)
            self.assertIs(kwargs.get('expand_user_and_vars'), False)
            self.assertFalse(kwargs.get('use_unsafe_shell', False))

        second = FakeCommand([(n, p, '1.23', a) for n, p, _, a in TWO])
        e = run(firmware, {}, second)
        self.assertFalse(e.failed or e.result['changed'], e.result)

    def test_the_version_after_is_read_again_by_port_when_the_command_did_not_see_it(self):
        cmd = FakeCommand([('/dev/hidraw1', '1-1', '1.00', True)], restart_at='/dev/hidraw2')
        e = run(firmware, {}, cmd)
        self.assertFalse(e.failed, e.result)
        r = e.result['controllers'][0]
        self.assertEqual((r['node'], r['version_after']), ('/dev/hidraw1', '1.23'))
        self.assertEqual(e.result.get('warnings'), None)
        # Not there at all: complete, with a warning and no version after.
        gone = FakeCommand([('/dev/hidraw1', '1-1', '1.00', True)], restart_at='/dev/hidraw2')
        gone_list = gone.__call__

        def without_controller(module, args, **kw):
            rc, out, err = gone_list(module, args, **kw)
            if '--list' in args and len(gone.calls) > 1:
                return 4, '{"controllers": []}', ''
            return rc, out, err
        e = run(firmware, {}, without_controller)
        self.assertFalse(e.failed, e.result)
        self.assertIsNone(e.result['controllers'][0]['version_after'])
        self.assertIn('was not seen again', ' '.join(e.result['warnings']))

    def test_check_mode_sends_nothing_and_says_what_would_change(self):
        cmd = FakeCommand(list(TWO))
        e = run(firmware, {'file': FILE}, cmd, check_mode=True, diff=True)
        self.assertFalse(e.failed, e.result)
        self.assertTrue(e.result['changed'])
        self.assertEqual([(r['result'], r['version_after']) for r in e.result['controllers']],
                         [('would-update', '1.23'), ('up-to-date', '1.23')])
        self.assertTrue(all('--yes' not in a for a, _ in cmd.calls), cmd.calls)
        self.assertEqual(e.result['diff']['before'], '/dev/hidraw1 (USB 1-1): 1.00\n/dev/hidraw3 (USB 1-2): 1.23\n')
        self.assertEqual(e.result['diff']['after'], '/dev/hidraw1 (USB 1-1): 1.23\n/dev/hidraw3 (USB 1-2): 1.23\n')
        self.assertEqual(e.result['msg'], 'would update /dev/hidraw1 1.00 -> 1.23')

        forced = run(firmware, {'force': True}, FakeCommand(list(TWO)), check_mode=True)
        self.assertEqual([r['result'] for r in forced.result['controllers']], ['would-update', 'would-update'])

    def test_a_failure_stops_the_host_without_a_retry(self):
        for result, status in (('failed', 1), ('interrupted', 1), ('busy', 5)):
            with self.subTest(result=result):
                three = list(TWO) + [('/dev/hidraw5', '2-1', '1.00', True)]
                cmd = FakeCommand(three, faults={'/dev/hidraw1': (result, status)})
                e = run(firmware, {}, cmd)
                self.assertTrue(e.failed)
                self.assertEqual(e.result['rc'], status)
                self.assertEqual(e.result['msg'], '/dev/hidraw1: the update %s at /dev/hidraw1' % result)
                self.assertEqual([r['result'] for r in e.result['controllers']], [result, 'not-attempted', 'not-attempted'])
                self.assertEqual(len(cmd.updates()), 1, 'one run, no retry, nothing after it')

    def test_a_later_failure_keeps_the_earlier_update_changed(self):
        cmd = FakeCommand([('/dev/hidraw1', '1-1', '1.00', True), ('/dev/hidraw5', '2-1', '1.00', True)],
                          faults={'/dev/hidraw5': ('failed', 1)})
        e = run(firmware, {}, cmd)
        self.assertTrue(e.failed and e.result['changed'])

    def test_no_access_fails_with_the_doctors_fix(self):
        cmd = FakeCommand([('/dev/hidraw3', '1-2', '1.00', False)])
        e = run(firmware, {}, cmd)
        self.assertTrue(e.failed)
        self.assertEqual(e.result['rc'], 6)
        self.assertIn("Fix: controller /dev/hidraw3: run 'sudo adduser deploy vrq-update'", e.result['msg'])
        self.assertEqual(len(e.result['fixes']), 2)
        self.assertIn([EXE, '--doctor', '--json', '--device=/dev/hidraw3'], [a for a, _ in cmd.calls])

    def test_a_usb_port_is_found_through_the_list(self):
        cmd = FakeCommand(list(TWO))
        e = run(firmware, {'device': 'usb:1-1'}, cmd)
        self.assertFalse(e.failed, e.result)
        self.assertEqual(cmd.updates(), [[EXE, '--json', '--yes', '--device=/dev/hidraw1']])
        e = run(firmware, {'device': 'usb:9-9'}, FakeCommand(list(TWO)))
        self.assertTrue(e.failed)
        self.assertEqual(e.result['rc'], 4)

    def test_a_usb_port_is_waited_for_through_the_list(self):
        cmd = FakeCommand([])
        lists = []

        def plugged_later(module, args, **kw):
            if '--list' in args:
                lists.append(args)
                if len(lists) == 3:
                    cmd.controllers.append(('/dev/hidraw4', '3-1', '1.00', True))
            return cmd(module, args, **kw)
        with mock.patch.object(firmware.time, 'sleep') as sleep:
            e = run(firmware, {'device': 'usb:3-1', 'wait': 10}, plugged_later)
        self.assertFalse(e.failed, e.result)
        self.assertEqual(cmd.updates(), [[EXE, '--json', '--yes', '--device=/dev/hidraw4']])
        self.assertEqual((len(lists), sleep.call_count), (3, 1))
        # Never there: the list is read until the time is up, then it fails.
        clock = iter(range(0, 1000))
        with mock.patch.object(firmware.time, 'sleep'), mock.patch.object(firmware.time, 'monotonic', lambda: next(clock)):
            e = run(firmware, {'device': 'usb:3-1', 'wait': 5}, FakeCommand([]))
        self.assertTrue(e.failed)
        self.assertEqual(e.result['rc'], 4)

    def test_without_a_listed_controller_the_command_waits_and_says_why(self):
        cmd = FakeCommand([])
        e = run(firmware, {'wait': 7, 'device': '/dev/hidraw2'}, cmd)
        self.assertTrue(e.failed)
        self.assertEqual((e.result['rc'], e.result['msg']), (4, 'the controller: Your VRQ-4700PZW is not connected.'))
        self.assertEqual(cmd.updates(), [[EXE, '--json', '--yes', '--device=/dev/hidraw2', '--wait=7']])

    def test_bad_options_and_bad_output_fail_cleanly(self):
        for params in ({'wait': -1}, {'device': '--yes'}, {'device': 'usb:'}, {'executable': ''}):
            with self.subTest(params=params):
                cmd = FakeCommand(list(TWO))
                e = run(firmware, params, cmd)
                self.assertTrue(e.failed)
                self.assertEqual(cmd.calls, [])
        for out in ('', 'Segmentation fault', '{"controllers": "x"}', '\udcff'):
            with self.subTest(out=out):
                e = run(firmware, {}, lambda module, args, **kw: (139, out, 'crashed'))
                self.assertTrue(e.failed)
                self.assertIn('printed no usable result', e.result['msg'])
        # An outcome whose status is not the process's is not believed.
        lying = FakeCommand(list(TWO))
        e = run(firmware, {}, lambda module, args, **kw: (1, *lying(module, args, **kw)[1:]))
        self.assertTrue(e.failed)


class ControllerInfo(unittest.TestCase):

    def test_lists_and_changes_nothing(self):
        cmd = FakeCommand([('/dev/hidraw3', '1-2', '1.00', False)])
        e = run(controller_info, {}, cmd, check_mode=True)
        self.assertFalse(e.failed or e.result['changed'])
        self.assertEqual(e.result['controllers'], [{'node': '/dev/hidraw3', 'port': '1-2', 'version': '1.00', 'access': False}])
        self.assertEqual([a for a, _ in cmd.calls], [[EXE, '--list', '--json']])
        e = run(controller_info, {}, FakeCommand([]))
        self.assertFalse(e.failed)
        self.assertEqual(e.result['controllers'], [])

    def test_a_failing_list_fails(self):
        for rc, out in ((2, '{"result": "usage", "exitStatus": 2}'), (0, 'nonsense'), (4, '{"controllers": [{"node": "x"}]}')):
            with self.subTest(rc=rc, out=out):
                self.assertTrue(run(controller_info, {}, lambda module, args, **kw: (rc, out, '')).failed)


if __name__ == '__main__':
    unittest.main()
