# A plain client of the desktop portal's ScreenCast interface, for the test desktop's own
# test: asks for one monitor (cursor drawn in, kept across runs), then reads the PipeWire
# stream with gst-launch-1.0's pipewiresrc through the descriptor the portal hands over.
#
#   screencast_client.py [--token T] [--frames N] [--out FILE]
#
# Prints JSON lines: {"response": code, "results": {...}} for each portal request
# (stopping at the first refused one), {"reading": node} when the pipeline starts, and
# {"pipeline": {"code": C, "stderr": text}} when it ends, and {"closed": true} when the
# portal closes the session. --frames 0 reads until the
# stream ends; --out keeps the raw RGB frames.
import argparse
import json
import os
import subprocess
import sys
import threading

from gi.repository import Gio, GLib

parser = argparse.ArgumentParser()
parser.add_argument("--token", default="")
parser.add_argument("--frames", type=int, default=3)
parser.add_argument("--out", default="")
args = parser.parse_args()

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
loop = GLib.MainLoop()
threading.Thread(target=loop.run, daemon=True).start()
PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.ScreenCast"
sender = bus.get_unique_name()[1:].replace(".", "_")
counter = [0]


def say(**kw):
    print(json.dumps(kw), flush=True)


def request(method, head, opts, timeout_s=60):
    """Calls a portal method that answers through a Request object's Response signal."""
    counter[0] += 1
    token = "korvelle_%d" % counter[0]
    opts["handle_token"] = GLib.Variant("s", token)
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
    done = threading.Event()
    answer = {}

    def on_response(_c, _s, _p, _i, _n, params):
        code, results = params.unpack()
        answer.update(code=code, results=results)
        done.set()

    sub = bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path, None,
                               Gio.DBusSignalFlags.NONE, on_response)
    try:
        sig = "(" + "".join(t for t, _ in head) + "a{sv})"
        bus.call_sync(PORTAL, PATH, IFACE, method, GLib.Variant(sig, tuple(v for _, v in head) + (opts,)),
                      None, Gio.DBusCallFlags.NONE, -1, None)
        if not done.wait(timeout_s):
            raise SystemExit("no answer to %s in %d s" % (method, timeout_s))
    finally:
        bus.signal_unsubscribe(sub)
    say(method=method, response=answer["code"], results=answer["results"])
    if answer["code"] != 0:
        sys.exit(0)
    return answer["results"]


session = request("CreateSession", [], {"session_handle_token": GLib.Variant("s", "korvelle")})["session_handle"]
select = {
    "types": GLib.Variant("u", 1),
    "multiple": GLib.Variant("b", False),
    "cursor_mode": GLib.Variant("u", 2),
    "persist_mode": GLib.Variant("u", 2),
}
if args.token:
    select["restore_token"] = GLib.Variant("s", args.token)
request("SelectSources", [("o", session)], select)
streams = request("Start", [("o", session), ("s", "")], {})["streams"]
node = streams[0][0]

reply, fds = bus.call_with_unix_fd_list_sync(PORTAL, PATH, IFACE, "OpenPipeWireRemote",
                                             GLib.Variant("(oa{sv})", (session, {})), GLib.VariantType("(h)"),
                                             Gio.DBusCallFlags.NONE, -1, None, None)
fd = fds.get(reply.unpack()[0])


def on_closed(_c, _s, _p, _i, _n, params):
    say(closed=True)


bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Session", "Closed", session, None, Gio.DBusSignalFlags.NONE, on_closed)
say(reading=node)
pipeline = ["gst-launch-1.0", "-q", "pipewiresrc", "fd=%d" % fd, "path=%d" % node]
if args.frames:
    pipeline.append("num-buffers=%d" % args.frames)
pipeline += ["!", "videoconvert", "!", "video/x-raw,format=RGB", "!"]
pipeline += ["filesink", "location=" + args.out] if args.out else ["fakesink"]
r = subprocess.run(pipeline, pass_fds=(fd,), stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
say(pipeline={"code": r.returncode, "stderr": r.stderr.decode(errors="replace")[-3000:]})
