#!/usr/bin/python3
# Stand-in for the desktop notification service (org.freedesktop.Notifications) on
# the session bus named by DBUS_SESSION_BUS_ADDRESS. Prints "ready" once it owns the
# name, then one JSON line per Notify call; a line "invoke <id> <action>" on standard
# input emits ActionInvoked. With FAKE_NOTIFICATIONS_MARKUP=1 it says it reads markup
# in bodies (the "body-markup" capability).
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = 'org.freedesktop.Notifications'


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.last_id = 0

    @dbus.service.method(INTERFACE, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.last_id += 1
        print(json.dumps({
            'id': self.last_id,
            'appName': str(app_name),
            'appIcon': str(app_icon),
            'summary': str(summary),
            'body': str(body),
            'actions': [str(a) for a in actions],
            'hints': {str(k): str(v) for k, v in hints.items()},
        }), flush=True)
        return self.last_id

    @dbus.service.method(INTERFACE, out_signature='as')
    def GetCapabilities(self):
        markup = ['body-markup'] if os.environ.get('FAKE_NOTIFICATIONS_MARKUP') == '1' else []
        return ['actions', 'body'] + markup

    @dbus.service.method(INTERFACE, out_signature='ssss')
    def GetServerInformation(self):
        return ('fake-notifications', 'zun.velto tests', '1', '1.2')

    @dbus.service.method(INTERFACE, in_signature='u')
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.signal(INTERFACE, signature='us')
    def ActionInvoked(self, notification_id, action_key):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Notifications(bus)
    name = dbus.service.BusName(INTERFACE, bus)  # noqa: F841 (held while running)
    loop = GLib.MainLoop()

    pending = b''

    # Reads the descriptor itself: a buffered reader could keep a second line out of
    # sight of the main loop.
    def command(source, condition):
        nonlocal pending
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        pending += chunk
        while b'\n' in pending:
            line, pending = pending.split(b'\n', 1)
            parts = line.decode().split()
            if len(parts) == 3 and parts[0] == 'invoke':
                service.ActionInvoked(dbus.UInt32(int(parts[1])), parts[2])
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    print('ready', flush=True)
    loop.run()


main()
