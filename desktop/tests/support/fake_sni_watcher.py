#!/usr/bin/python3
"""A StatusNotifierWatcher on the session bus, for the tray's tests: it accepts the item that
registers and answers the test on standard input/output, one JSON line per request:
  {"state": true}          -> {"items": [{"id", "title", "status", "menu": [{"id", "label", "enabled", "type"}]}]}
  {"click": "<label>"}     -> {"clicked": <menu item id>} after sending the menu's "clicked" event
Debian's python3-dbus (run with /usr/bin/python3)."""
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []  # (bus name, object path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append((name, path))
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([f"{n}{p}" for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def menu_entries(layout, out):
    ident, props, children = layout
    if ident != 0:
        out.append({
            "id": int(ident),
            "label": str(props.get("label", "")),
            "enabled": bool(props.get("enabled", True)),
            "type": str(props.get("type", "standard")),
        })
    for child in children:
        menu_entries(child, out)
    return out


def item_state(bus, name, path):
    obj = bus.get_object(name, path)
    props = dbus.Interface(obj, PROPS)
    get = lambda p: props.Get(ITEM, p)
    menu_path = get("Menu")
    menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    return {"id": str(get("Id")), "title": str(get("Title")), "status": str(get("Status")),
            "menu": menu_entries(layout, []), "bus": name, "menuPath": str(menu_path)}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    bus.request_name(WATCHER)
    loop = GLib.MainLoop()

    def answer(obj):
        sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
        sys.stdout.flush()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            request = json.loads(line)
            states = []
            for name, path in watcher.items:
                try:
                    states.append(item_state(bus, name, path))
                except dbus.DBusException as e:
                    states.append({"error": str(e)})
            if "click" in request:
                for s in states:
                    for entry in s.get("menu", []):
                        if entry["label"] == request["click"]:
                            menu = dbus.Interface(bus.get_object(s["bus"], s["menuPath"]), MENU)
                            menu.Event(entry["id"], "clicked", dbus.String("", variant_level=1),
                                       dbus.UInt32(int(time.time()) & 0xFFFFFFFF))
                            answer({"clicked": entry["id"]})
                            return True
                answer({"error": "no menu item " + request["click"]})
            else:
                answer({"items": states})
        except Exception as e:  # the test reads the failure
            answer({"error": repr(e)})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    answer({"ready": True})
    loop.run()


if __name__ == "__main__":
    main()
