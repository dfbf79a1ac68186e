'''A desktop portal's Inhibit interface for the inhibitor tests (a
python3-dbusmock template).

Inhibit records the request (flags, reason, handle token), publishes its
Request object, whose Close marks it closed, and answers it with the
Request's Response signal, as the portal does once the desktop has decided.
A request whose caller's connection ends without a Close ends with it
('caller gone'), as the portal ends it.
The mock's own interface lists the requests (path, flags, reason, state),
can make Inhibit refuse, and sets the Response: its code (0 granted, 1 the
user declined, 2 other) and when it comes ('after' the call's reply, as
usual, 'before' it, or 'never').
'''

import dbus
from gi.repository import GLib

import dbusmock
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, _parameters):
    mock.requests = []
    mock.callers = {}
    mock.refusing = False
    mock.response_code = 0
    mock.response_when = 'after'

    def owner_changed(name, _old, new):
        if new == '':
            for entry in mock.requests:
                if mock.callers.get(entry[0]) == name:
                    update_state(entry)
                    if entry[3] == 'active':
                        entry[3] = 'caller gone'

    mock.connection.add_signal_receiver(owner_changed, signal_name='NameOwnerChanged',
                                        dbus_interface='org.freedesktop.DBus', bus_name='org.freedesktop.DBus')


def update_state(entry):
    request = dbusmock.get_object(entry[0])
    if entry[3] == 'active' and any(call[1] == 'Close' for call in request.GetCalls()):
        entry[3] = 'closed'


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o', sender_keyword='sender')
def Inhibit(self, _window, flags, options, sender):
    if self.refusing:
        raise dbus.exceptions.DBusException('inhibiting is not allowed here',
                                            name='org.freedesktop.DBus.Error.AccessDenied')

    token = str(options.get('handle_token', 'none'))
    path = '/org/freedesktop/portal/desktop/request/' + sender[1:].replace('.', '_') + '/' + token
    entry = [path, int(flags), str(options.get('reason', '')), 'active']
    self.requests.append(entry)
    self.callers[path] = str(sender)

    self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', '')])
    request = dbusmock.get_object(path)
    code = self.response_code

    def respond():
        request.EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}',
                           [dbus.UInt32(code), dbus.Dictionary({}, signature='sv')])
        return False

    if self.response_when == 'before':
        respond()
    elif self.response_when == 'after':
        GLib.idle_add(respond)

    return path


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(suss)')
def ListRequests(self):
    for entry in self.requests:
        update_state(entry)
    return [tuple(e) for e in self.requests]


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetRefusing(self, refusing):
    self.refusing = bool(refusing)


@dbus.service.method(MOCK_IFACE, in_signature='us', out_signature='')
def SetResponse(self, code, when):
    self.response_code = int(code)
    self.response_when = str(when)
