# -*- coding: utf-8 -*-
# Shared by the modules of vrq.updater: running vrq-update, reading its JSON
# and deciding what a run means for the task.
#
# Everything vrq-update prints is outside input here: it is parsed as JSON
# only, every field is checked for its type and form before it is used, and
# nothing from it ever reaches a shell (the command runs from an argument
# list, with no expansion of $VARS or ~).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re

# The command's exit statuses (vrq-update --help).
EXIT_DONE = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_FILE_REFUSED = 3
EXIT_NO_CONTROLLER = 4
EXIT_BUSY = 5
EXIT_NO_ACCESS = 6

# Outcomes (the "result" of vrq-update --json) that end a run well.
RESULT_COMPLETE = 'complete'
RESULT_UP_TO_DATE = 'up-to-date'
# Without --yes and without a terminal the command stops right before it
# would send anything: in check mode this is "would be updated".
RESULT_NOT_CONFIRMED = 'not-confirmed'

# What the module adds for a controller in its own results.
RESULT_WOULD_UPDATE = 'would-update'
RESULT_NOT_ATTEMPTED = 'not-attempted'

# Longest text taken from the command; more is cut (a message is a line or
# two, a fix a sentence).
MAX_TEXT = 4000

_VERSION = re.compile(r'^[0-9]{1,2}\.[0-9]{2}$')
_RESULT = re.compile(r'^[a-z][a-z-]{0,39}$')


class CommandOutputError(Exception):
    """vrq-update printed something that is not the JSON it prints."""


# Control characters, and the ones that turn or break a terminal's line
# (line and paragraph separators, bidirectional marks, embeddings and
# isolates).
_CONTROL = re.compile('[\x00-\x1f\x7f-\x9f\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]')


def _text(value):
    """A string field of the command's JSON, or None.  Control characters
    (which the JSON may carry escaped) become "?": the text goes to the
    administrator's terminal, in a diff unquoted."""
    if not isinstance(value, str):
        return None
    if len(value) > MAX_TEXT:
        value = value[:MAX_TEXT] + '...'
    return _CONTROL.sub('?', value)


def _version(value):
    """A version field ("1.23"), or None when it is missing or not one."""
    if isinstance(value, str) and _VERSION.match(value):
        return value
    return None


def _json_object(stdout):
    """The one JSON object that vrq-update --json prints on standard output."""
    if not isinstance(stdout, str) or not stdout.strip():
        raise CommandOutputError('no JSON on standard output')
    if len(stdout) > 1024 * 1024:
        raise CommandOutputError('standard output is too long for the command\'s JSON')
    try:
        data = json.loads(stdout)
    except RecursionError:
        raise CommandOutputError('standard output is not JSON (nested too deeply)')
    except ValueError as e:
        raise CommandOutputError('standard output is not JSON (%s)' % e)
    if not isinstance(data, dict):
        raise CommandOutputError('the JSON on standard output is not an object')
    return data


def _controller(entry):
    """A controller of the command's JSON as the modules return it, or None
    when the entry is not one."""
    if not isinstance(entry, dict):
        return None
    node = _text(entry.get('node'))
    if not node:
        return None
    access = entry.get('access')
    c = {
        'node': node,
        'port': _text(entry.get('location')) or '',
        'version': _version(entry.get('version')),
        # Said by the command as true or false; without it (an older
        # command) the controller is taken as usable, and anything else
        # never counts as access.
        'access': access if isinstance(access, bool) else access is None,
    }
    error = _text(entry.get('error'))
    if not c['access'] and error:
        c['error'] = error
    return c


def parse_list(stdout):
    """The controllers of vrq-update --list --json, in the command's order."""
    data = _json_object(stdout)
    entries = data.get('controllers')
    if not isinstance(entries, list):
        raise CommandOutputError('the list has no "controllers" array')
    controllers = []
    for entry in entries:
        c = _controller(entry)
        if c is None:
            raise CommandOutputError('the list has an entry that is not a controller')
        controllers.append(c)
    return controllers


def parse_outcome(stdout):
    """The outcome of one vrq-update --json run (an update or its refusal)."""
    data = _json_object(stdout)
    result = data.get('result')
    status = data.get('exitStatus')
    if not isinstance(result, str) or not _RESULT.match(result):
        raise CommandOutputError('the outcome has no "result"')
    if not isinstance(status, int) or isinstance(status, bool):
        raise CommandOutputError('the outcome has no "exitStatus"')
    outcome = {
        'result': result,
        'exit_status': status,
        'message': _text(data.get('message')) or '',
        'file_path': None,
        'file_version': None,
        'controller': None,
        'version_after': _version(data.get('versionAfter')),
    }
    f = data.get('file')
    if isinstance(f, dict):
        outcome['file_path'] = _text(f.get('path'))
        outcome['file_version'] = _version(f.get('version'))
    if data.get('controller') is not None:
        outcome['controller'] = _controller(data.get('controller'))
    return outcome


def doctor_fixes(stdout):
    """The fixes that vrq-update --doctor --json gives for its failed checks,
    as "check: fix" lines; [] when there are none or the output is not the
    doctor's."""
    try:
        data = _json_object(stdout)
    except CommandOutputError:
        return []
    checks = data.get('checks')
    if not isinstance(checks, list):
        return []
    fixes = []
    for check in checks:
        if not isinstance(check, dict) or check.get('ok') is not False:
            continue
        name = _text(check.get('check'))
        fix = _text(check.get('fix'))
        if name and fix:
            fixes.append('%s: %s' % (name, fix))
    return fixes


def select_controllers(controllers, device):
    """The listed controllers that a task asks for: all of them without a
    device, else the one at the node or at usb:PORT."""
    if not device:
        return list(controllers)
    if device.startswith('usb:'):
        port = device[len('usb:'):]
        return [c for c in controllers if c['port'] == port]
    return [c for c in controllers if c['node'] == device]


def validate_device(device):
    """Why a device option is unusable, or None."""
    if device is None:
        return None
    if device == '' or device.startswith('-'):
        return 'device must be a node such as /dev/hidraw3 or usb:PORT such as usb:1-2'
    if device.startswith('usb:') and device == 'usb:':
        return 'device usb:PORT needs the port, such as usb:1-2'
    if _CONTROL.search(device):
        return 'device must not hold control characters'
    return None


def update_args(executable, update_file=None, node=None, force=False, confirm=True, wait=0):
    """The command line of one update run.  Without confirm (check mode) the
    command gets no --yes: it checks the file, finds and locks the
    controller, compares the versions and stops before it sends anything.

    This is the one place that says how an update is asked of vrq-update;
    a run over all controllers at once would be asked here too."""
    args = [executable, '--json']
    if confirm:
        args.append('--yes')
    if update_file:
        args.append('--file=' + update_file)
    if node:
        args.append('--device=' + node)
    if force:
        args.append('--force')
    if wait:
        args.append('--wait=%d' % wait)
    return args


def list_args(executable):
    return [executable, '--list', '--json']


def doctor_args(executable, update_file=None, node=None):
    args = [executable, '--doctor', '--json']
    if update_file:
        args.append('--file=' + update_file)
    if node:
        args.append('--device=' + node)
    return args


def controller_result(outcome, check_mode, listed=None):
    """What one run means for its controller: a dict with port, node,
    version_before, version_after, result, message, exit_status, changed and
    failed.

    Updated (changed) is only a complete update; in check mode a run that
    stopped for the missing confirmation, and so would have updated, is
    reported as would-update with the file's version after it.  Anything
    else than these and up-to-date fails."""
    ctl = outcome.get('controller') or listed or {}
    before = ctl.get('version')
    result = outcome['result']
    status = outcome['exit_status']
    r = {
        'node': ctl.get('node'),
        'port': ctl.get('port'),
        'version_before': before,
        'version_after': before,
        'result': result,
        'message': outcome['message'],
        'exit_status': status,
        'changed': False,
        'failed': False,
    }
    if result == RESULT_UP_TO_DATE and status == EXIT_DONE:
        return r
    if result == RESULT_COMPLETE and status == EXIT_DONE and not check_mode:
        r['changed'] = True
        r['version_after'] = outcome['version_after']
        return r
    if result == RESULT_NOT_CONFIRMED and status == EXIT_USAGE and check_mode and outcome['file_version']:
        r['changed'] = True
        r['result'] = RESULT_WOULD_UPDATE
        r['version_after'] = outcome['file_version']
        r['message'] = 'would update from %s to %s' % (before or '?', outcome['file_version'])
        return r
    r['failed'] = True
    if status == EXIT_DONE:
        # Exit 0 with an outcome this module does not know (or a complete
        # update in check mode, which must never happen): not taken as good.
        r['exit_status'] = None
    return r


def not_attempted(listed, after_node):
    """A controller left alone after the failure at another one."""
    return {
        'node': listed['node'],
        'port': listed['port'],
        'version_before': listed['version'],
        'version_after': listed['version'],
        'result': RESULT_NOT_ATTEMPTED,
        'message': 'not attempted after the failure at %s' % after_node,
        'exit_status': None,
        'changed': False,
        'failed': False,
    }


def diff_of(results):
    """--diff: the version of each controller before and after."""
    def lines(key):
        return ''.join('%s (USB %s): %s\n' % (r['node'] or '?', r['port'] or '?', r[key] or 'unknown')
                       for r in results if r['result'] != RESULT_NOT_ATTEMPTED)
    return {'before': lines('version_before'), 'after': lines('version_after'),
            'before_header': 'controller firmware', 'after_header': 'controller firmware'}


def summary(results, check_mode):
    """The task's message, changed and the first failure (or None)."""
    changed = any(r['changed'] for r in results)
    failure = next((r for r in results if r['failed']), None)
    if failure is not None:
        where = failure['node'] or 'the controller'
        return changed, failure, '%s: %s' % (where, failure['message'] or failure['result'])
    if not results:
        return False, None, 'no controller'
    moved = [r for r in results if r['changed']]
    if not moved:
        return False, None, 'every controller already has the file\'s firmware (%d)' % len(results)
    verb = 'would update' if check_mode else 'updated'
    return changed, None, '%s %s' % (verb, ', '.join('%s %s -> %s' % (r['node'], r['version_before'] or '?', r['version_after'] or '?')
                                                    for r in moved))
