"""Shared by the side-by-side benchmarks: the fake provider over HTTPS with
a trust store of the system's anchors plus the test CA, and Kelvane started
from the end-to-end helpers."""

import os
import sys
import tempfile
import time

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

    def connections(self):
        return self.server._call("GET", "/__connections")

    def close(self):
        self.server.close()


def start_kelvane(box, provider):
    """Kelvane with one key (智谱), asking the fake provider; returns once
    its tray icon is up."""
    os.makedirs(box.data_dir, exist_ok=True)
    import json
    with open(box.path("config.json"), "w", encoding="utf-8") as f:
        json.dump(e2e.make_config(provider.server.url, keys={"zhipu": "key-zhipu-0123456789"},
                                  first_run_done=True), f, ensure_ascii=False)
    proc = box.start(CURL_CA_BUNDLE=provider.bundle)
    if not e2e.wait_for(lambda: e2e.tray_icons(proc.pid), timeout=20):
        raise RuntimeError("kelvane did not start")
    return proc


# When the last press began (time.time()).
LAST_PRESS = [0.0]


def ask(provider, count_before):
    """Presses the hotkey; returns seconds from the press until the request
    was fully received (the server's own clock, the same machine)."""
    start = time.time()
    LAST_PRESS[0] = start
    e2e.press("ctrl+shift+z")
    reqs = e2e.wait_for(lambda: (lambda r: r if len(r) > count_before else None)(provider.chat_requests()),
                        timeout=60, interval=0.01)
    if not reqs:
        raise RuntimeError("no request arrived")
    return reqs[-1]["time"] - start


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
