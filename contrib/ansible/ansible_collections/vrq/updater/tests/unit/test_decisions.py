# -*- coding: utf-8 -*-
# What a run of vrq-update means for the task: the command's JSON (fixtures
# from runs of the demo command) read defensively, what counts as changed,
# what check mode reports, and when the task fails.

import json
import os
import unittest

from ansible_collections.vrq.updater.plugins.module_utils import vrq_update as v

FIXTURES = os.path.join(os.path.dirname(__file__), 'fixtures')


def fixture(name):
    with open(os.path.join(FIXTURES, name + '.json')) as f:
        return f.read()


class ReadingTheCommandsJson(unittest.TestCase):

    def test_list(self):
        self.assertEqual(v.parse_list(fixture('list-1.00')),
                         [{'node': 'sim:1', 'port': 'sim-00100000', 'version': '1.00', 'access': True}])
        self.assertEqual(v.parse_list(fixture('list-none')), [])
        self.assertEqual(v.parse_list(fixture('list-no-access')),
                         [{'node': '/dev/hidraw3', 'port': '1-2', 'version': '1.00', 'access': False,
                           'error': 'Permission denied'}])

    def test_outcome(self):
        o = v.parse_outcome(fixture('update-complete'))
        self.assertEqual((o['result'], o['exit_status'], o['file_version'], o['version_after']),
                         ('complete', 0, '1.23', '1.23'))
        self.assertEqual(o['controller']['version'], '1.00')
        o = v.parse_outcome(fixture('update-busy'))
        self.assertEqual((o['result'], o['exit_status'], o['controller']), ('busy', 5, None))

    def test_output_that_is_not_the_commands_json_is_refused(self):
        bad = [
            '', '   \n', 'Usage: vrq-update [OPTION]...', '[]', '"complete"', '{"result": "complete"',
            '{"controllers": {}}', '{"controllers": [{"location": "1-2"}]}', '{"controllers": ["sim:1"]}',
            '{"controllers": [{"node": 7}]}',
            'x' * (2 * 1024 * 1024),
            '[' * 100000 + ']' * 100000,  # deeper than the parser goes, under the size limit
        ]
        for text in bad:
            with self.subTest(text=text[:40]):
                with self.assertRaises(v.CommandOutputError):
                    v.parse_list(text)
        bad_outcomes = [
            '{"exitStatus": 0}', '{"result": "complete"}', '{"result": "complete", "exitStatus": "0"}',
            '{"result": "complete", "exitStatus": true}', '{"result": "Complete!", "exitStatus": 0}',
            '{"result": "' + 'a' * 100 + '", "exitStatus": 0}', '{"result": ["complete"], "exitStatus": 0}',
        ]
        for text in bad_outcomes:
            with self.subTest(text=text):
                with self.assertRaises(v.CommandOutputError):
                    v.parse_outcome(text)

    def test_odd_fields_are_dropped_not_trusted(self):
        o = v.parse_outcome(json.dumps({
            'result': 'complete', 'exitStatus': 0, 'versionAfter': '1.23; rm -rf /',
            'file': {'path': ['x'], 'version': 123},
            'controller': {'node': 'sim:1', 'location': 5, 'version': '1.2', 'access': 'yes'},
            'message': 'm' * 10000,
        }))
        escaped = v.parse_list('{"controllers": [{"node": "/dev/hid\\u001b[2Jraw3\\n", "location": "1-2\\u009b", "version": "1.00"}]}')
        self.assertEqual((escaped[0]['node'], escaped[0]['port']), ('/dev/hid?[2Jraw3?', '1-2?'))
        self.assertIsNone(o['version_after'])
        self.assertEqual((o['file_path'], o['file_version']), (None, None))
        self.assertEqual(o['controller'], {'node': 'sim:1', 'port': '', 'version': None, 'access': False})
        # The marks that turn or break a terminal's line are shown as "?" too.
        turned = v.parse_list('{"controllers": [{"node": "/dev/hidraw3\u202e\u2028", "access": "false"}]}')
        self.assertEqual((turned[0]['node'], turned[0]['access']), ('/dev/hidraw3??', False))
        self.assertLess(len(o['message']), v.MAX_TEXT + 10)

    def test_doctor_fixes(self):
        self.assertEqual(v.doctor_fixes(fixture('doctor-no-access')), [
            "controller /dev/hidraw3: run 'sudo adduser deploy vrq-update' and log in again",
            "groups: run 'sudo adduser deploy vrq-update' and log in again",
        ])
        # The demo's own doctor: only failed checks with a fix.
        fixes = v.doctor_fixes(fixture('doctor'))
        self.assertTrue(fixes and all(f.split(':')[0] in ('udev rule', 'udev', 'inhibitor') for f in fixes), fixes)
        for text in ('', 'not json', '{"checks": 3}', '{"checks": [1, {"ok": false}]}'):
            self.assertEqual(v.doctor_fixes(text), [])


class Deciding(unittest.TestCase):

    LISTED = {'node': 'sim:1', 'port': 'sim-00100000', 'version': '1.00', 'access': True}

    def result(self, name, check_mode):
        return v.controller_result(v.parse_outcome(fixture(name)), check_mode, self.LISTED)

    def test_what_each_outcome_means(self):
        # fixture, check mode -> changed, failed, result, version before, after
        cases = [
            ('update-complete', False, True, False, 'complete', '1.00', '1.23'),
            ('update-up-to-date', False, False, False, 'up-to-date', '1.23', '1.23'),
            ('update-up-to-date', True, False, False, 'up-to-date', '1.23', '1.23'),
            ('probe-1.00', True, True, False, 'would-update', '1.00', '1.23'),
            ('probe-force', True, True, False, 'would-update', '1.23', '1.23'),
            ('update-failed', False, False, True, 'failed', '1.00', '1.00'),
            ('update-busy', False, False, True, 'busy', '1.00', '1.00'),
            ('update-busy', True, False, True, 'busy', '1.00', '1.00'),
            ('update-no-access', False, False, True, 'no-access', '1.00', '1.00'),
            ('update-no-controller', False, False, True, 'no-controller', '1.00', '1.00'),
            # Outside check mode a refusal for want of --yes is a failure,
            # and a complete update in check mode is never taken as good.
            ('probe-1.00', False, False, True, 'not-confirmed', '1.00', '1.00'),
            ('update-complete', True, False, True, 'complete', '1.00', '1.00'),
        ]
        for name, check, changed, failed, result, before, after in cases:
            with self.subTest(fixture=name, check_mode=check):
                r = self.result(name, check)
                self.assertEqual((r['changed'], r['failed'], r['result'], r['version_before'], r['version_after']),
                                 (changed, failed, result, before, after))

    def test_a_failure_keeps_the_commands_message_and_status(self):
        r = self.result('update-failed', False)
        self.assertEqual(r['exit_status'], 1)
        self.assertTrue(r['message'].startswith('the update failed.'))
        changed, failure, msg = v.summary([r], False)
        self.assertIs(failure, r)
        self.assertEqual(msg, 'sim:1: ' + r['message'])

    def test_a_usage_refusal_is_not_a_would_update(self):
        o = {'result': 'usage', 'exit_status': 2, 'message': 'unknown argument', 'file_path': None,
             'file_version': None, 'controller': None, 'version_after': None}
        self.assertTrue(v.controller_result(o, True, self.LISTED)['failed'])

    def test_summary_and_diff(self):
        done = self.result('update-complete', False)
        same = dict(self.result('update-up-to-date', False), node='sim:2', port='sim-2')
        changed, failure, msg = v.summary([done, same], False)
        self.assertEqual((changed, failure, msg), (True, None, 'updated sim:1 1.00 -> 1.23'))
        self.assertEqual(v.summary([same], False)[:2], (False, None))
        self.assertEqual(v.summary([self.result('probe-1.00', True)], True)[2], 'would update sim:1 1.00 -> 1.23')
        skipped = v.not_attempted(self.LISTED, '/dev/hidraw0')
        d = v.diff_of([done, same, skipped])
        self.assertEqual(d['before'], 'sim:1 (USB sim-00100000): 1.00\nsim:2 (USB sim-2): 1.23\n')
        self.assertEqual(d['after'], 'sim:1 (USB sim-00100000): 1.23\nsim:2 (USB sim-2): 1.23\n')


class Choosing(unittest.TestCase):

    CONTROLLERS = [
        {'node': '/dev/hidraw1', 'port': '1-1', 'version': '1.00', 'access': True},
        {'node': '/dev/hidraw3', 'port': '1-2', 'version': '1.23', 'access': True},
    ]

    def test_select(self):
        nodes = lambda device: [c['node'] for c in v.select_controllers(self.CONTROLLERS, device)]
        self.assertEqual(nodes(None), ['/dev/hidraw1', '/dev/hidraw3'])
        self.assertEqual(nodes('/dev/hidraw3'), ['/dev/hidraw3'])
        self.assertEqual(nodes('usb:1-2'), ['/dev/hidraw3'])
        self.assertEqual(nodes('usb:1-3'), [])
        self.assertEqual(nodes('/dev/hidraw9'), [])
        self.assertEqual(nodes('1-2'), [], 'a port without usb: is not a node')

    def test_device_values(self):
        for good in ('/dev/hidraw3', 'usb:1-2', 'usb:1-2.4.1', 'sim:1'):
            self.assertIsNone(v.validate_device(good), good)
        for bad in ('', 'usb:', '--yes', '-y', '/dev/hidraw3\n--force', 'a\x1bb', 'a\x85b', 'usb:1-2\u202e'):
            self.assertIsNotNone(v.validate_device(bad), repr(bad))

    def test_command_lines(self):
        self.assertEqual(v.update_args('/usr/bin/vrq-update'), ['/usr/bin/vrq-update', '--json', '--yes'])
        self.assertEqual(
            v.update_args('vrq-update', update_file='--odd $HOME', node='/dev/hidraw3', force=True, confirm=False, wait=5),
            ['vrq-update', '--json', '--file=--odd $HOME', '--device=/dev/hidraw3', '--force', '--wait=5'])
        self.assertEqual(v.doctor_args('x', '/f', '/dev/hidraw3'), ['x', '--doctor', '--json', '--file=/f', '--device=/dev/hidraw3'])


if __name__ == '__main__':
    unittest.main()
