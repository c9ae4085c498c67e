# A StatusNotifierWatcher on the test's own session bus. It records the item
# that registers, writes its id, title and menu (read over com.canonical.dbusmenu)
# as JSON to argv[1], and presses a menu item whose label a test writes into
# argv[2] (the file is removed once pressed). Run by /usr/bin/python3.
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

OUT, CLICK = sys.argv[1], sys.argv[2]
WATCHER = "org.kde.StatusNotifierWatcher"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
items = []


def layout_of(service, menu_path):
    menu = bus.get_object(service, menu_path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    rows = []
    for child in layout[2]:
        cid, props = int(child[0]), child[1]
        rows.append({"id": cid, "label": str(props.get("label", "")), "type": str(props.get("type", "standard")),
                     "visible": bool(props.get("visible", True))})
    return rows


def describe(service, path):
    obj = bus.get_object(service, path)
    props = obj.GetAll("org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
    menu_path = str(props.get("Menu", "/"))
    return {"service": service, "path": path, "id": str(props.get("Id", "")), "title": str(props.get("Title", "")),
            "icon_name": str(props.get("IconName", "")), "menu_path": menu_path,
            "menu": layout_of(service, menu_path)}


class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        items.append((name, path))
        self.StatusNotifierItemRegistered(name + path)
        GLib.timeout_add(200, write_item)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in items], signature="s")}


def write_item():
    try:
        data = describe(*items[-1])
    except dbus.DBusException:
        return True  # not ready yet: again
    tmp = OUT + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f)
    os.rename(tmp, OUT)
    return False


def poll_click():
    if items and os.path.exists(CLICK):
        with open(CLICK) as f:
            label = f.read().strip()
        os.remove(CLICK)
        name, path = items[-1]
        data = describe(name, path)
        for row in data["menu"]:
            if row["label"] == label:
                menu = bus.get_object(name, data["menu_path"])
                menu.Event(dbus.Int32(row["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                           dbus_interface="com.canonical.dbusmenu")
    return True


Watcher(bus, "/StatusNotifierWatcher")
bus.request_name(WATCHER)
GLib.timeout_add(50, poll_click)
with open(OUT + ".ready", "w") as f:
    f.write("ready")
GLib.MainLoop().run()
