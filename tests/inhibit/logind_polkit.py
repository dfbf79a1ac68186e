'''python3-dbusmock's logind template, with polkit's judgement of Inhibit
added to it (a python3-dbusmock template).

logind asks polkit about one action per Inhibit call, chosen by the kinds
the call names.  A call of one kind is judged by that kind's action
(org.freedesktop.login1.inhibit-block-shutdown, ...-block-sleep,
...-block-idle, ...-handle-power-key, ...); a call that names several kinds
matches none of them and is judged as the lid switch
(org.freedesktop.login1.inhibit-handle-lid-switch).  By default polkit
grants the block actions for shutdown, sleep and idle to any session, and
the handle-* actions only to the active session at a seat; this mock starts
as a session that is not (SSH, cron, a service).

The mock's own interface sets the granted actions (SetGrantedActions) and
makes calls for given kinds go unanswered (SetUnanswered); SetRefusalText
sets the text of its refusals.  Everything
granted is passed to the template's Inhibit, so ListInhibitors lists it
until its descriptor is closed.
'''

import dbus

from dbusmock import MOCK_IFACE
from dbusmock.templates import logind
# The template's whole interface; Inhibit and load are replaced below.
from dbusmock.templates.logind import *  # noqa: F401,F403 pylint: disable=wildcard-import,unused-wildcard-import

ACTION = 'org.freedesktop.login1.inhibit-'

# What polkit's defaults grant to a session that is not the active one.
INACTIVE_SESSION = [ACTION + 'block-shutdown', ACTION + 'delay-shutdown',
                    ACTION + 'block-sleep', ACTION + 'delay-sleep',
                    ACTION + 'block-idle']


def load(mock, parameters):
    logind.load(mock, parameters)
    mock.granted = set(INACTIVE_SESSION)
    mock.unanswered = set()
    mock.held_back = []
    mock.refusal_text = 'Permission denied'


def polkit_action(what, mode):
    '''The action logind asks polkit about for one Inhibit call.'''
    kinds = what.split(':')
    if len(kinds) == 1:
        kind = kinds[0]
        if kind in ('shutdown', 'sleep'):
            return ACTION + ('delay-' if mode == 'delay' else 'block-') + kind
        if kind == 'idle':
            return ACTION + 'block-idle'
        if kind.startswith('handle-'):
            return ACTION + kind
    return ACTION + 'handle-lid-switch'


@dbus.service.method(logind.MAIN_IFACE, in_signature='ssss', out_signature='h',
                     async_callbacks=('reply', 'error'))
def Inhibit(self, what, who, why, mode, reply, error):
    if str(what) in self.unanswered:
        # Neither answered nor refused: the caller's time limit decides.
        self.held_back.append((reply, error))
        return

    if polkit_action(str(what), str(mode)) not in self.granted:
        error(dbus.exceptions.DBusException(self.refusal_text, name='org.freedesktop.DBus.Error.AccessDenied'))
        return

    reply(logind.Inhibit(self, what, who, why, mode))


@dbus.service.method(MOCK_IFACE, in_signature='as', out_signature='')
def SetGrantedActions(self, actions):
    self.granted = set(str(a) for a in actions)


@dbus.service.method(MOCK_IFACE, in_signature='as', out_signature='')
def SetUnanswered(self, kinds):
    self.unanswered = set(str(k) for k in kinds)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetRefusalText(self, text):
    self.refusal_text = str(text)
