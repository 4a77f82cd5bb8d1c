#!/usr/bin/env python3
"""The reference for bench/compare_latency.sh: the same question asked the
obvious scripting way. Grabs Ctrl+Shift+Z on the X display (libX11 through
ctypes), and on every press: Pillow grab of the whole screen, Lanczos down to
1600 px, JPEG 85, Base64, one urllib POST of the same JSON shape.

    reference_question.py BASE_URL CA_FILE      (prints READY once listening)
"""

import base64
import ctypes
import io
import json
import ssl
import sys
import time
import urllib.request

from PIL import Image, ImageGrab


class XKeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


def main(base_url, ca_file):
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                           ctypes.c_int, ctypes.c_int, ctypes.c_int]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    display = x.XOpenDisplay(None)
    root = x.XDefaultRootWindow(display)
    keycode = x.XKeysymToKeycode(display, 0x7A)  # z
    control_shift = 0x4 | 0x1
    for lock in (0, 0x2, 0x10, 0x12):  # Caps Lock and Num Lock do not matter
        x.XGrabKey(display, keycode, control_shift | lock, root, 1, 1, 1)
    x.XSync(display, 0)
    context = ssl.create_default_context()  # the system's anchors...
    context.load_verify_locations(cafile=ca_file)  # ...plus the test CA
    print("READY", flush=True)
    event = XKeyEvent()
    while True:
        x.XNextEvent(display, ctypes.byref(event))
        if event.type != 2:  # KeyPress
            continue
        # When the key event arrived: the benchmark's measure of the press
        # itself, which every question of either side carries.
        print("KEY %.6f" % time.time(), flush=True)
        shot = ImageGrab.grab(xdisplay="")
        scale = 1600 / max(shot.size)
        if scale < 1:
            shot = shot.resize((int(shot.width * scale), int(shot.height * scale)), Image.LANCZOS)
        buf = io.BytesIO()
        shot.convert("RGB").save(buf, "JPEG", quality=85)
        url = "data:image/jpeg;base64," + base64.b64encode(buf.getvalue()).decode("ascii")
        body = {"model": "glm-5.3-flash",
                "messages": [{"role": "user", "content": [
                    {"type": "text", "text": "你是答题助手"},
                    {"type": "image_url", "image_url": {"url": url}}]}],
                "temperature": 0.1, "max_tokens": 4096}
        request = urllib.request.Request(
            base_url + "/zhipu/chat/completions", data=json.dumps(body).encode("utf-8"),
            headers={"Authorization": "Bearer key", "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=90, context=context) as reply:
            reply.read()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
