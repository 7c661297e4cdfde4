# The test desktop's hands and eyes on its private session bus (run by wayland_desktop.ts
# with /usr/bin/python3). It reads one JSON command a line on standard input and answers
# each with one JSON line on standard output: {"ok": true, ...} or {"ok": false, "error": text}.
#
#   {"cmd": "wait_name", "name": N, "activate": bool, "timeout_ms": T}  until N has an owner
#   {"cmd": "owner_pid", "name": N}                     the process that owns N ({"pid": P})
#   {"cmd": "wait_gone", "name": N, "timeout_ms": T}    until N has no owner
#   {"cmd": "wait_change", "timeout_ms": T}             until the screen shows something new
#   {"cmd": "screenshot", "path": P}                    the monitor as a PNG file
#   {"cmd": "click", "x": X, "y": Y}                    a left click on the monitor
#   {"cmd": "answer", "choice": "share"|"cancel", "timeout_ms": T}
#        waits for the screen-share dialog, clicks through it, waits until it is gone
#
# Pictures come from mutter's own screen cast (org.gnome.Mutter.ScreenCast) through
# gst-launch-1.0's pipewiresrc; clicks go through mutter's remote desktop API
# (org.gnome.Mutter.RemoteDesktop), which takes absolute positions on a cast monitor.
import json
import os
import subprocess
import sys
import threading
import time

from gi.repository import Gio, GLib

BTN_LEFT = 272  # evdev code of the left button

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
loop = GLib.MainLoop()
threading.Thread(target=loop.run, daemon=True).start()
width, height = (int(v) for v in os.environ["KORVELLE_DESK_SIZE"].split("x"))
scratch = os.environ["KORVELLE_DESK_SCRATCH"]


def call(dest, path, iface, method, args=None, reply=None, timeout_ms=10_000):
    return bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, timeout_ms, None)


def has_owner(name):
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                GLib.Variant("(s)", (name,)), "(b)").unpack()[0]


def until(what, probe, timeout_ms, step=0.1):
    end = time.monotonic() + timeout_ms / 1000
    while True:
        v = probe()
        if v:
            return v
        if time.monotonic() > end:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(step)


class MonitorCast:
    """A mutter screen cast of the whole monitor; with `remote`, it also carries pointer input."""

    def __init__(self, remote=False):
        self.remote = None
        opts = {}
        if remote:
            rd_path = call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                           "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, "(o)").unpack()[0]
            self.remote = rd_path
            sid = call("org.gnome.Mutter.RemoteDesktop", rd_path, "org.freedesktop.DBus.Properties", "Get",
                       GLib.Variant("(ss)", ("org.gnome.Mutter.RemoteDesktop.Session", "SessionId")), "(v)").unpack()[0]
            opts["remote-desktop-session-id"] = GLib.Variant("s", sid)
        self.session = call("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                            "CreateSession", GLib.Variant("(a{sv})", (opts,)), "(o)").unpack()[0]
        self.stream = call("org.gnome.Mutter.ScreenCast", self.session, "org.gnome.Mutter.ScreenCast.Session",
                           "RecordMonitor", GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 0)})),
                           "(o)").unpack()[0]
        added = threading.Event()
        self.node = None

        def on_added(_conn, _sender, _path, _iface, _signal, params):
            self.node = params.unpack()[0]
            added.set()

        sub = bus.signal_subscribe("org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.ScreenCast.Stream",
                                   "PipeWireStreamAdded", self.stream, None, Gio.DBusSignalFlags.NONE, on_added)
        try:
            if self.remote:
                call("org.gnome.Mutter.RemoteDesktop", self.remote, "org.gnome.Mutter.RemoteDesktop.Session", "Start")
            else:
                call("org.gnome.Mutter.ScreenCast", self.session, "org.gnome.Mutter.ScreenCast.Session", "Start")
            if not added.wait(10):
                raise RuntimeError("mutter's screen cast gave no PipeWire stream")
        finally:
            bus.signal_unsubscribe(sub)

    def frame(self, caps, encoder, path):
        """One picture of the monitor through gst-launch-1.0 into `path`."""
        args = ["gst-launch-1.0", "-q", "pipewiresrc", "path=%d" % self.node, "num-buffers=1", "!", "videoconvert", "!", caps]
        args += (["!", encoder] if encoder else []) + ["!", "filesink", "location=" + path]
        r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=15)
        if r.returncode != 0 or not os.path.exists(path):
            raise RuntimeError("gst-launch-1.0 took no picture: " + r.stderr.decode(errors="replace").strip())

    def click(self, x, y):
        rs = "org.gnome.Mutter.RemoteDesktop.Session"
        call("org.gnome.Mutter.RemoteDesktop", self.remote, rs, "NotifyPointerMotionAbsolute",
             GLib.Variant("(sdd)", (self.stream, float(x), float(y))))
        time.sleep(0.15)
        call("org.gnome.Mutter.RemoteDesktop", self.remote, rs, "NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, True)))
        time.sleep(0.05)
        call("org.gnome.Mutter.RemoteDesktop", self.remote, rs, "NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, False)))

    def close(self):
        try:
            if self.remote:
                call("org.gnome.Mutter.RemoteDesktop", self.remote, "org.gnome.Mutter.RemoteDesktop.Session", "Stop")
            else:
                call("org.gnome.Mutter.ScreenCast", self.session, "org.gnome.Mutter.ScreenCast.Session", "Stop")
        except GLib.Error:
            pass


def pixels():
    """The monitor now, as RGB bytes. Each picture comes from a cast of its own: a cast that
    is already running sends a frame only when the screen changes, so a later reader of
    it may be handed an old one."""
    cast = MonitorCast()
    path = os.path.join(scratch, "frame.rgb")
    try:
        cast.frame("video/x-raw,format=RGB,width=%d,height=%d" % (width, height), None, path)
    finally:
        cast.close()
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    if len(data) != width * height * 3:
        raise RuntimeError("a picture of %d bytes, not %dx%d RGB" % (len(data), width, height))
    return data


# GNOME's "Screen Share" dialog (xdg-desktop-portal-gnome 43) sits centred on the monitor:
# a light header bar with Cancel and Share, a white body with one row per monitor.
def dialog_places():
    cx, cy = width // 2, height // 2
    return {
        "cancel": (cx - 210, cy - 127),
        "share": (cx + 212, cy - 127),
        "row": (cx, cy + 26),
    }


def mean(data, x0, y0, x1, y1):
    total, n = [0, 0, 0], 0
    for y in range(y0, y1):
        for x in range(x0, x1):
            i = (y * width + x) * 3
            total[0] += data[i]
            total[1] += data[i + 1]
            total[2] += data[i + 2]
            n += 1
    return [t / n for t in total]


def near(rgb, want, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, want))


def dialog_state(data):
    """None when no dialog shows; else "ready" (Share enabled) or "waiting" (no monitor picked)."""
    cx, cy = width // 2, height // 2
    header = mean(data, cx - 150, cy - 147, cx - 110, cy - 140)  # header bar, left of the title
    body = mean(data, cx - 230, cy + 100, cx + 230, cy + 140)  # empty body under the rows
    if not (near(header, (235, 235, 235)) and near(body, (250, 250, 250))):
        return None
    sx, sy = dialog_places()["share"]
    button = mean(data, sx - 25, sy + 9, sx + 25, sy + 13)  # under the label, inside the button
    return "ready" if near(button, (53, 132, 228), 40) else "waiting"


def answer(choice, timeout_ms):
    cast = MonitorCast(remote=True)
    try:
        until("the screen-share dialog", lambda: dialog_state(pixels()), timeout_ms, 0.2)
        places = dialog_places()
        if choice == "share":
            def picked():
                if dialog_state(pixels()) == "ready":
                    return True
                cast.click(*places["row"])
                time.sleep(0.3)
                return dialog_state(pixels()) == "ready"
            until("the dialog's Share button to enable", picked, 10_000, 0.3)
            cast.click(*places["share"])
        elif choice == "cancel":
            cast.click(*places["cancel"])
        else:
            raise RuntimeError("no such answer: " + str(choice))
        until("the screen-share dialog to close", lambda: dialog_state(pixels()) is None, 10_000, 0.2)
    finally:
        cast.close()
    return {}


def screenshot(path):
    cast = MonitorCast()
    try:
        cast.frame("video/x-raw", "pngenc", path)
    finally:
        cast.close()
    return {}


def handle(msg):
    cmd = msg.get("cmd")
    if cmd == "wait_name":
        if msg.get("activate"):
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
                 GLib.Variant("(su)", (msg["name"], 0)), "(u)", timeout_ms=msg.get("timeout_ms", 20_000))
        until(msg["name"] + " on the session bus", lambda: has_owner(msg["name"]), msg.get("timeout_ms", 20_000))
        return {}
    if cmd == "wait_gone":
        until(msg["name"] + " to leave the session bus", lambda: not has_owner(msg["name"]), msg.get("timeout_ms", 10_000))
        return {}
    if cmd == "owner_pid":
        pid = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                   GLib.Variant("(s)", (msg["name"],)), "(u)").unpack()[0]
        return {"pid": pid}
    if cmd == "wait_change":
        first = pixels()
        until("the screen to change", lambda: pixels() != first, msg.get("timeout_ms", 10_000), 0.1)
        return {}
    if cmd == "screenshot":
        return screenshot(msg["path"])
    if cmd == "click":
        cast = MonitorCast(remote=True)
        try:
            cast.click(msg["x"], msg["y"])
            time.sleep(0.3)
        finally:
            cast.close()
        return {}
    if cmd == "answer":
        return answer(msg["choice"], msg.get("timeout_ms", 30_000))
    raise RuntimeError("no such command: " + str(cmd))


def main():
    print(json.dumps({"ok": True, "ready": True}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = {"ok": True, **handle(json.loads(line))}
        except (GLib.Error, RuntimeError, subprocess.TimeoutExpired, KeyError, ValueError) as e:
            reply = {"ok": False, "error": str(e)}
        print(json.dumps(reply), flush=True)


main()
