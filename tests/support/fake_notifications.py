# A desktop notification service (org.freedesktop.Notifications) on the
# test's own session bus. Each Notify call is appended to argv[1] as one JSON
# line. argv[2] is a control file: while it holds a number N > 0, the next
# call is refused with an error (recorded with "failed": true) and N goes
# down by one; while it holds "hang", calls get no answer at all.
# argv[1] + ".ready" appears once the name is owned.
# Run by /usr/bin/python3.
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

OUT, CONTROL = sys.argv[1], sys.argv[2]
NAME = "org.freedesktop.Notifications"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


def plain(value):
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, (list, dbus.Array, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, (dict, dbus.Dictionary)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def take_failure():
    try:
        with open(CONTROL) as f:
            text = f.read().strip()
    except OSError:
        return False
    if text == "hang":
        return "hang"
    try:
        left = int(text or "0")
    except ValueError:
        return False
    if left <= 0:
        return False
    with open(CONTROL + ".tmp", "w") as f:
        f.write(str(left - 1))
    os.rename(CONTROL + ".tmp", CONTROL)
    return True


class Service(dbus.service.Object):
    next_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u", async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, error):
        failed = take_failure()
        record = {"app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                  "summary": str(summary), "body": str(body), "actions": plain(actions), "hints": plain(hints),
                  "expire_timeout": int(expire_timeout), "failed": failed}
        with open(OUT, "a") as f:
            f.write(json.dumps(record) + "\n")
        if failed == "hang":
            return
        if failed:
            error(dbus.DBusException("the test refuses this notification", name=NAME + ".Error.Refused"))
            return
        Service.next_id += 1
        reply(dbus.UInt32(Service.next_id))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "test", "1", "1.2")


Service(bus, "/org/freedesktop/Notifications")
bus.request_name(NAME)
with open(OUT + ".ready", "w") as f:
    f.write("ready")
GLib.MainLoop().run()
