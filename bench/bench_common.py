"""Shared by the side-by-side benchmarks: the fake provider over HTTPS with
a trust store of the system's anchors plus the test CA, and Kelvane started
from the end-to-end helpers."""

import http.client
import json
import os
import ssl
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import kelvane_e2e as e2e  # noqa: E402

SYSTEM_ANCHORS = "/etc/ssl/certs/ca-certificates.crt"


class Provider:
    """The fake provider on HTTPS, and a CA bundle of the system's anchors
    plus its test CA (what a real machine's trust store would hold)."""

    def __init__(self, work):
        self.server = e2e.FakeProvider(tls_dir=os.path.join(work, "tls"))
        self.bundle = os.path.join(work, "bundle.pem")
        with open(self.bundle, "wb") as out:
            for path in (SYSTEM_ANCHORS, self.server.ca_file):
                with open(path, "rb") as f:
                    out.write(f.read())

    def clear(self):
        self.server._call("DELETE", "/__requests")

    def chat_requests(self):
        return self.server.chat_requests()

    def requests_after(self, count):
        """Asks the server now to wait for more than `count` requests, and
        returns a function that gives them (without bodies) once they are
        there. Call it before pressing: the wait then costs the program
        being timed no processor time at all."""
        parts = urllib.parse.urlsplit(self.server.url)
        if parts.scheme == "https":
            context = ssl.create_default_context(cafile=self.server.ca_file)
            conn = http.client.HTTPSConnection(parts.hostname, parts.port, context=context, timeout=90)
        else:
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=90)
        conn.request("GET", "/__wait_requests?count=%d" % count)

        def result():
            try:
                return json.loads(conn.getresponse().read())
            finally:
                conn.close()
        return result

    def connections(self):
        return self.server._call("GET", "/__connections")

    def close(self):
        self.server.close()


def start_kelvane(box, provider):
    """Kelvane with one key (智谱), asking the fake provider; returns once
    its tray icon is up."""
    os.makedirs(box.data_dir, exist_ok=True)
    with open(box.path("config.json"), "w", encoding="utf-8") as f:
        json.dump(e2e.make_config(provider.server.url, keys={"zhipu": "key-zhipu-0123456789"},
                                  first_run_done=True), f, ensure_ascii=False)
    proc = box.start(CURL_CA_BUNDLE=provider.bundle)
    if not e2e.wait_for(lambda: e2e.tray_icons(proc.pid), timeout=20):
        raise RuntimeError("kelvane did not start")
    return proc


class Keyboard:
    """A keyboard that stays connected to the X server (XTest), as a real
    one is: a press is one message to the server, with no process to start
    and no connection to make, so it weighs the same on either side."""

    def __init__(self):
        import ctypes
        self._x = ctypes.CDLL("libX11.so.6")
        self._xtst = ctypes.CDLL("libXtst.so.6")
        self._x.XOpenDisplay.restype = ctypes.c_void_p
        self._x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x.XStringToKeysym.restype = ctypes.c_ulong
        self._x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self._x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self._x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self._display = self._x.XOpenDisplay(None)
        if not self._display:
            raise RuntimeError("no X display for the keyboard")
        # The first key of a device the server has not used yet makes every
        # client reload its keyboard map; a user's keyboard has typed before.
        self.press("Shift_L")

    def _code(self, name):
        code = self._x.XKeysymToKeycode(self._display, self._x.XStringToKeysym(name.encode()))
        if not code:
            raise RuntimeError("no key for " + name)
        return code

    def press(self, *names):
        """Presses the keys in order and releases them in reverse; returns
        time.time() from just before the first key went down."""
        codes = [self._code(n) for n in names]
        start = time.time()
        for code in codes:
            self._xtst.XTestFakeKeyEvent(self._display, code, 1, 0)
        for code in reversed(codes):
            self._xtst.XTestFakeKeyEvent(self._display, code, 0, 0)
        self._x.XSync(self._display, 0)
        return start

    def close(self):
        if self._display:
            self._x.XCloseDisplay(self._display)
            self._display = None


_KEYBOARD = []


def keyboard():
    if not _KEYBOARD:
        _KEYBOARD.append(Keyboard())
    return _KEYBOARD[0]


# When the last press began (time.time()).
LAST_PRESS = [0.0]


def ask(provider, count_before):
    """Presses the trigger key (Ctrl+Shift+Z); returns seconds from just
    before the press until the request was fully received (the server's own
    clock, the same machine)."""
    received = provider.requests_after(count_before)
    start = keyboard().press("Control_L", "Shift_L", "z")
    LAST_PRESS[0] = start
    chat = [r for r in received() if r["path"].endswith("/chat/completions")]
    if len(chat) <= count_before:
        raise RuntimeError("no request arrived")
    return chat[-1]["time"] - start


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except Exception:
            proc.kill()
            proc.wait()


def work_dir():
    return tempfile.mkdtemp(prefix="kelvane-bench-")
