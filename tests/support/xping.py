"""The window manager's ping (_NET_WM_PING) sent to a client window, through libX11: the client answers it
from its event loop, so the round trip is how long that loop takes to take an event."""
import ctypes
import ctypes.util
import time

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XPending.argtypes = [ctypes.c_void_p]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]

CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY = 1 << 19
SUBSTRUCTURE_REDIRECT = 1 << 20


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("client", ClientMessage), ("pad", ctypes.c_long * 24)]


class Pinger:
    """Pings on a display that has no window manager: the answers come to the root window, which only one
    client may watch this way."""

    def __init__(self, display):
        self.display = _x.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open display " + display)
        self.root = _x.XDefaultRootWindow(self.display)
        self.protocols = _x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        self.ping_atom = _x.XInternAtom(self.display, b"_NET_WM_PING", 0)
        _x.XSelectInput(self.display, self.root, SUBSTRUCTURE_NOTIFY | SUBSTRUCTURE_REDIRECT)
        self.stamp = 1000

    def ping(self, window, seconds=5.0):
        """Milliseconds until the window answered, or None when it did not within the time."""
        self.stamp += 1
        event = Event()
        event.client.type = CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = self.protocols
        event.client.format = 32
        event.client.data[0] = self.ping_atom
        event.client.data[1] = self.stamp
        event.client.data[2] = window
        started = time.monotonic()
        _x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        _x.XFlush(self.display)
        answer = Event()
        while time.monotonic() - started < seconds:
            while _x.XPending(self.display):
                _x.XNextEvent(self.display, ctypes.byref(answer))
                if answer.type == CLIENT_MESSAGE and answer.client.data[0] == self.ping_atom \
                        and answer.client.data[1] == self.stamp:
                    return (time.monotonic() - started) * 1000
            time.sleep(0.002)
        return None

    def close(self):
        _x.XCloseDisplay(self.display)
