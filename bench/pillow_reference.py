#!/usr/bin/python3
"""The same work as the pipeline, done by Pillow: LANCZOS down to at most
1600 pixels on the longer side, JPEG quality 85, Base64.

    pillow_reference.py DIR [REPETITIONS]

Reads DIR/screen-<w>x<h>.rgb (raw RGB, as pipeline_bench --write-images
writes them) and prints one JSON object: "<w>x<h>" -> list of the times of
each repetition, in milliseconds.
"""
import base64
import glob
import io
import json
import os
import re
import sys
import time

from PIL import Image


def one(im):
    w, h = im.size
    longer = max(w, h)
    if longer > 1600:
        r = 1600.0 / longer
        im = im.resize((max(1, int(w * r)), max(1, int(h * r))), Image.LANCZOS)
    buf = io.BytesIO()
    im.save(buf, "JPEG", quality=85)
    return "data:image/jpeg;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def main(argv):
    folder = argv[1]
    reps = int(argv[2]) if len(argv) > 2 else 10
    results = {}
    for path in sorted(glob.glob(os.path.join(folder, "screen-*.rgb"))):
        w, h = map(int, re.search(r"screen-(\d+)x(\d+)\.rgb$", path).groups())
        with open(path, "rb") as f:
            im = Image.frombytes("RGB", (w, h), f.read())
        one(im)  # warm up
        times = []
        for _ in range(reps):
            start = time.perf_counter()
            one(im)
            times.append((time.perf_counter() - start) * 1000.0)
        results["%dx%d" % (w, h)] = times
    print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv)
