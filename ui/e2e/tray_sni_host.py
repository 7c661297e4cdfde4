# Does on the session bus what a StatusNotifier host does with the items its watcher
# lists, for the tray tests (tray_hosts.test.ts). One action per run, one JSON line out:
#
#   tray_sni_host.py items                      the watcher's registered items
#   tray_sni_host.py props SERVICE PATH         the item's properties a host shows
#   tray_sni_host.py activate SERVICE PATH      a primary click, as a host sends it
#   tray_sni_host.py menu SERVICE MENUPATH      the item's menu entries (dbusmenu layout)
#   tray_sni_host.py click SERVICE MENUPATH ID  a click on one entry, as a host sends it
#
# An item listed as ":1.5/StatusNotifierItem" is SERVICE ":1.5", PATH "/StatusNotifierItem".
import json
import sys
import time

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def call(service, path, iface, method, args=None, reply=None):
    return bus.call_sync(service, path, iface, method, args, GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 5000, None)


def prop(service, path, iface, name):
    return call(service, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, name)), "(v)").unpack()[0]


def items():
    return {"items": prop(WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisteredStatusNotifierItems")}


def props(service, path):
    everything = call(service, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM,)), "(a{sv})").unpack()[0]
    icon_name, pixmaps, title, body = everything.get("ToolTip", ("", [], "", ""))
    return {
        "id": everything.get("Id"),
        "title": everything.get("Title"),
        "status": everything.get("Status"),
        "category": everything.get("Category"),
        "iconName": everything.get("IconName"),
        "iconSizes": [[w, h] for (w, h, _) in everything.get("IconPixmap", [])],
        "menu": everything.get("Menu"),
        "toolTip": {"title": title, "body": body},
    }


def menu(service, path):
    _, (_, _, children) = call(service, path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
    return {"entries": [{"id": c[0], "label": c[1].get("label"), "enabled": c[1].get("enabled", True), "visible": c[1].get("visible", True)} for c in children]}


def click(service, path, entry):
    # A host asks for the menu to be brought up to date before showing it, then sends
    # the click with the time of the event.
    call(service, path, MENU, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
    call(service, path, MENU, "Event", GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), int(time.time()) & 0xFFFFFFFF)))
    return {"clicked": entry}


action = sys.argv[1]
try:
    if action == "items":
        out = items()
    elif action == "props":
        out = props(sys.argv[2], sys.argv[3])
    elif action == "activate":
        call(sys.argv[2], sys.argv[3], ITEM, "Activate", GLib.Variant("(ii)", (0, 0)))
        out = {"activated": True}
    elif action == "menu":
        out = menu(sys.argv[2], sys.argv[3])
    elif action == "click":
        out = click(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        raise SystemExit(f"unknown action {action}")
except GLib.Error as e:
    out = {"error": e.message}
print(json.dumps(out), flush=True)
