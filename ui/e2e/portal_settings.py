# The desktop portal's settings interface (org.freedesktop.portal.Settings, as
# xdg-desktop-portal serves it at org.freedesktop.portal.Desktop) on the session bus,
# with the settings a test gives it, for the reduced-motion tests
# (reduced_motion_frame.test.ts). Prints one line, "ready", once it holds the name.
# Then reads commands from standard input, one a line, each answered with "ok":
#
#   set NAMESPACE KEY VALUE      a setting changes: stored, SettingChanged sent
#   quiet NAMESPACE KEY VALUE    stored without a signal (as if changed unheard)
#   unset NAMESPACE KEY          the setting is gone (reads answer "not found")
#   portal old|new               old: a portal before ReadOne (version 1), whose Read
#                                sends the value in a variant inside a variant; new:
#                                version 2 with ReadOne
#
# VALUE is in GVariant text form: "false", "0.0", "'0'" (a text), "uint32 1".
import os
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Settings"
XML = f"""
<node>
  <interface name="{INTERFACE}">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{{sa{{sv}}}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

settings = {}  # (namespace, key) -> GLib.Variant
state = {"old": False}


def matches(namespace, patterns):
    # ReadAll's namespaces: empty for all, a trailing ".*" for a prefix.
    return not patterns or any(namespace == p or (p.endswith(".*") and namespace.startswith(p[:-1])) for p in patterns)


def method_call(connection, sender, path, interface, method, params, invocation):
    if method == "ReadAll":
        (patterns,) = params.unpack()
        out = {}
        for (ns, key), value in settings.items():
            if matches(ns, patterns):
                out.setdefault(ns, {})[key] = value
        invocation.return_value(GLib.Variant("(a{sa{sv}})", (out,)))
        return
    if method == "ReadOne" and state["old"]:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", f'No such method "ReadOne" on interface "{INTERFACE}"')
        return
    ns, key = params.unpack()
    value = settings.get((ns, key))
    if value is None:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
    elif method == "Read":
        # Read has always sent the value wrapped once more.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value),)))
    else:
        invocation.return_value(GLib.Variant("(v)", (value,)))


def get_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 1 if state["old"] else 2)


pending = b""


def commands(fd, condition):
    # Reads what arrived (several lines at once, or part of one) and runs each whole line.
    global pending
    data = os.read(fd, 4096)
    if not data:
        loop.quit()
        return False
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        command(line.decode())
    return True


def command(line):
    words = line.split(maxsplit=3)
    if not words:
        return
    if words[0] in ("set", "quiet"):
        ns, key, text = words[1], words[2], words[3].strip()
        value = GLib.Variant.parse(None, text, None, None)
        settings[(ns, key)] = value
        if words[0] == "set":
            bus.emit_signal(None, PATH, INTERFACE, "SettingChanged", GLib.Variant("(ssv)", (ns, key, value)))
    elif words[0] == "unset":
        settings.pop((words[1], words[2]), None)
    elif words[0] == "portal":
        state["old"] = words[1] == "old"
    else:
        print(f"unknown command {words[0]}", file=sys.stderr, flush=True)
    bus.flush_sync(None)
    print("ok", flush=True)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], method_call, get_property, None)
loop = GLib.MainLoop()


def owned(connection, name):
    print("ready", flush=True)


def lost(connection, name):
    print(f"could not own {name}", file=sys.stderr, flush=True)
    loop.quit()


Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, owned, lost)
GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IOCondition.IN | GLib.IOCondition.HUP, commands)
loop.run()
