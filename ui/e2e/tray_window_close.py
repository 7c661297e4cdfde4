# Asks one X window to close as a window manager's close button does (WM_DELETE_WINDOW),
# for the tray tests: the title is no use there, as Korvelle's tray icon window bears the
# same one as its main window. Xlib itself (through ctypes) finds the display the way
# every other client of the test's X server does.
#
#   tray_window_close.py WINDOW_ID
import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
        ("pad", ctypes.c_long * 12),  # the rest of an XEvent (24 longs in all)
    ]


CLIENT_MESSAGE = 33
d = x11.XOpenDisplay(None)
if not d:
    sys.exit("cannot open the display")
window = int(sys.argv[1], 0)
ev = ClientMessage()
ev.type = CLIENT_MESSAGE
ev.window = window
ev.message_type = x11.XInternAtom(d, b"WM_PROTOCOLS", 0)
ev.format = 32
ev.data[0] = x11.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
ev.data[1] = 0  # CurrentTime
if not x11.XSendEvent(d, window, 0, 0, ctypes.byref(ev)):
    sys.exit("the close request could not be sent")
x11.XSync(d, 0)
x11.XCloseDisplay(d)
