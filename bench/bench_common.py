"""Shared by the side-by-side benchmarks: the fake provider over HTTPS with
a trust store of the system's anchors plus the test CA, and Kelvane started
from the end-to-end helpers."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import desktop  # noqa: E402
import kelvane_e2e as e2e  # noqa: E402

SYSTEM_ANCHORS = "/etc/ssl/certs/ca-certificates.crt"


def busy_screen(width, height):
    """What users ask about rather than an empty desktop: a photograph-like
    gradient with noise, coloured boxes, and panels of dark text in five
    sizes; the same picture every run (a fixed seed)."""
    import random
    from PIL import Image, ImageDraw, ImageFont
    rnd = random.Random(29)
    across = Image.linear_gradient("L").rotate(90).resize((width, height))
    down = Image.linear_gradient("L").resize((width, height))
    noise = Image.effect_noise((width, height), 48)
    picture = Image.merge("RGB", (across, down, Image.blend(across, down, 0.5)))
    picture = Image.blend(picture, Image.merge("RGB", (noise, noise, noise)), 0.3)
    draw = ImageDraw.Draw(picture)
    words = ["question", "answer", "integral", "Kelvane", "screen", "option", "matrix", "0.25",
             "(B)", "theorem", "x^2 + y^2", "therefore", "proof", "42", "value", "monitor"]
    font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

    def font(size):
        return ImageFont.truetype(font_file, size) if os.path.exists(font_file) else ImageFont.load_default()

    def lines(size, count, chars):
        for _ in range(count):
            yield " ".join(rnd.choice(words) for _ in range(chars // 5))[:chars]

    # The left three fifths: pages of text at 12, 16 and 22 px.
    panel = width // 5
    for column, size in enumerate((12, 16, 22)):
        left = column * panel + 20
        draw.rectangle((left - 10, 40, left + panel - 30, height - 80), fill=(245, 245, 240))
        rows = (height - 140) // int(size * 1.5)
        for row, line in enumerate(lines(size, rows, int((panel - 50) / (size * 0.55)))):
            draw.text((left, 50 + row * int(size * 1.5)), line, fill=(20, 20, 30), font=font(size))
    # The rest: the picture, coloured boxes, and headings at 32 and 48 px.
    for _ in range(40):
        x, y = rnd.randrange(3 * panel, width - 40), rnd.randrange(0, height - 40)
        w, h = rnd.randrange(20, panel // 2), rnd.randrange(20, height // 8)
        draw.rectangle((x, y, x + w, y + h), fill=tuple(rnd.randrange(256) for _ in range(3)))
    for row, size in enumerate((32, 48, 32, 48, 32)):
        for line in lines(size, 1, int(2 * panel / (size * 0.55))):
            draw.text((3 * panel + 40, 120 + row * height // 5), line, fill=(255, 255, 255), font=font(size))
    return picture


def paint_busy_screen():
    """Shows busy_screen on the whole X root; returns a line that says so."""
    width, height = e2e_screen_size()
    desktop.paint_root(busy_screen(width, height))
    return "screen: busy (text in five sizes, a noisy gradient, coloured boxes), %dx%d, for both sides" % (
        width, height)


def e2e_screen_size():
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if "dimensions:" in line:
            width, height = line.split()[1].split("x")
            return int(width), int(height)
    raise RuntimeError("xdpyinfo gave no dimensions")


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
