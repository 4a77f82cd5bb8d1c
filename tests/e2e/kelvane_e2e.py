"""Helpers for end-to-end tests: run the real kelvane program on the virtual
desktop that scripts/with-desktop.sh prepared, and look at what a user would
see or keep (windows, files)."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

APP = os.environ.get("KELVANE_APP", "")


def wait_for(predicate, timeout=30.0, interval=0.05):
    """Polls until predicate() is truthy; returns its value or None. The
    time-out only ends a hung test: on a loaded machine (sanitizers, both
    cores busy) a start or a reply can take many times its usual time."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(interval)


def run(*args, timeout=10):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


def walk_windows(*args):
    """Runs a tool that walks the window tree (xdotool search, xwininfo
    -tree). Such a walk ends with an X error, its output cut short, when a
    window it listed is destroyed before it reads it (a program that just
    closed a window, the window manager dropping a frame): the walk is
    repeated until one completes."""
    for _ in range(50):
        result = run(*args)
        if "X Error" not in result.stderr:
            return result
    raise AssertionError(f"{' '.join(args)} never completed: {result.stderr}")


def windows_named(pattern, visible_only=True):
    """X window ids whose title matches the regular expression."""
    args = ["xdotool", "search"]
    if visible_only:
        args.append("--onlyvisible")
    out = walk_windows(*args, "--name", pattern).stdout.split()
    return [int(w) for w in out]


def window_pid(wid):
    out = run("xdotool", "getwindowpid", str(wid)).stdout.strip()
    return int(out) if out.isdigit() else None


def _parent_and_name(wid):
    info = run("xwininfo", "-id", str(wid), "-tree").stdout
    parent, name = None, ""
    for line in info.splitlines():
        line = line.strip()
        if line.startswith("Parent window id:"):
            parent = int(line.split()[3], 16)
        elif line.startswith("xwininfo: Window id:"):
            name = line
    return parent, name


def tray_icons(pid):
    """Windows of process `pid` that are docked in the system tray: windows
    whose ancestors include the tray host's panel."""
    docked = []
    for wid in (int(w) for w in walk_windows("xdotool", "search", "--class", "kelvane").stdout.split()):
        if window_pid(wid) not in (pid, None):
            continue
        parent, _ = _parent_and_name(wid)
        for _ in range(8):
            if not parent:
                break
            parent, name = _parent_and_name(parent)
            if '"panel"' in name or "trayer" in name:
                docked.append(wid)
                break
    return docked


class Sandbox:
    """A private install of the program: its own folder (for keys.txt beside
    the executable) and its own per-user folders."""

    def __init__(self, app=None):
        self.root = tempfile.mkdtemp(prefix="kelvane-e2e-")
        self.bin_dir = os.path.join(self.root, "bin")
        os.makedirs(self.bin_dir)
        self.app = os.path.join(self.bin_dir, "kelvane")
        shutil.copy2(app or APP, self.app)
        self.appdata = os.path.join(self.root, "appdata")
        self.data_dir = os.path.join(self.appdata, "kelvane")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": os.path.join(self.root, "home"),
            "APPDATA": self.appdata,
            "XDG_DATA_HOME": os.path.join(self.root, "share"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
        })
        for name in ("HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[name], mode=0o700, exist_ok=True)
        self.processes = []

    def path(self, *parts):
        return os.path.join(self.data_dir, *parts)

    def write_keys_txt(self, text, encoding="utf-8"):
        with open(os.path.join(self.bin_dir, "keys.txt"), "wb") as f:
            f.write(text.encode(encoding))

    def read(self, *parts, mode="rb"):
        with open(self.path(*parts), mode) as f:
            return f.read()

    def log_text(self):
        """debug.log as text ("" before the program wrote it)."""
        try:
            return self.read("debug.log").decode("utf-8")
        except FileNotFoundError:
            return ""

    def config(self):
        """config.json as the program last saved it."""
        return json.loads(self.read("config.json").decode("utf-8"))

    def start(self, **extra_env):
        env = dict(self.env)
        env.update(extra_env)
        proc = subprocess.Popen([self.app], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, cwd=self.root)
        self.processes.append(proc)
        return proc

    def close(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if proc.stdout:
                proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


class E2ETestCase(unittest.TestCase):
    def setUp(self):
        if not APP or not os.environ.get("DISPLAY"):
            self.fail("run under scripts/with-desktop.sh with KELVANE_APP set")
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def start_with_config(self, config, **extra_env):
        """Writes config.json and starts the program; returns once its tray
        icon is up."""
        os.makedirs(self.box.data_dir, exist_ok=True)
        with open(self.box.path("config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False)
        self.app = self.box.start(**extra_env)
        self.assertTrue(wait_for(lambda: tray_icons(self.app.pid)), "program did not start")
        return self.app


# ---- the fake provider ----------------------------------------------------

import base64
import io
import json
import urllib.request

FAKE_PROVIDER = os.environ.get("KELVANE_FAKE_PROVIDER", "")
KEY_PROBE = os.environ.get("KELVANE_KEY_PROBE", "")


class FakeProvider:
    """The OpenAI-compatible test server on 127.0.0.1: plain HTTP, or HTTPS
    with a certificate of its own test CA made in tls_dir (ca_file)."""

    def __init__(self, tls_dir=None):
        args = ["/usr/bin/python3", FAKE_PROVIDER, "serve", "--lifetime", "900"]
        self.ca_file = None
        if tls_dir:
            args += ["--tls-dir", tls_dir]
            self.ca_file = os.path.join(tls_dir, "ca.pem")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            raise RuntimeError("fake provider did not start")
        self.port = int(line[1])
        self.url = f"{'https' if tls_dir else 'http'}://127.0.0.1:{self.port}"

    def _call(self, method, path, payload=None):
        import ssl
        context = ssl.create_default_context(cafile=self.ca_file) if self.ca_file else None
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10, context=context) as reply:
            body = reply.read()
        return json.loads(body) if body else None

    def add_rules(self, *rules):
        self._call("POST", "/__rules", list(rules))

    def clear_rules(self):
        self._call("DELETE", "/__rules")

    def release(self, name):
        """Lets the replies of the rules "held_as" that name go."""
        self._call("POST", "/__release", {"name": name})

    def requests(self):
        return self._call("GET", "/__requests")

    def send_request(self, path):
        """A request of the test's own, recorded and answered like any other:
        it completes the group that a "gather" rule holds back."""
        self._call("POST", path, {"model": "test"})

    def add_personas(self, **members):
        """From now on, each preset provider's path answers as that provider
        answers (personas.py), after the rules added before; members names a
        provider's further rule members, as zhipu={"thinking_tokens": 5000}."""
        self.add_rules(*({"path_prefix": f"/{pid}/", "persona": pid, **members.get(pid, {})}
                         for pid in PROVIDER_IDS))

    def chat_requests(self):
        return [r for r in self.requests() if r["path"].endswith("/chat/completions")]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


PROVIDER_IDS = ("zhipu", "deepseek", "qwen", "doubao", "kimi")

_DEFAULTS = {}


def program_defaults(app=None):
    """The record the program itself writes at its first start, from a
    throw-away run: tests start from it, so a new preset revision or a new
    member reaches them without an edit here."""
    app = app or APP
    if app not in _DEFAULTS:
        box = Sandbox(app)
        try:
            box.start()
            started = wait_for(lambda: os.path.exists(box.path("debug.log"))
                               and b"started" in box.read("debug.log"), timeout=30)
            if not started:
                raise RuntimeError("the program did not start to write its defaults")
            _DEFAULTS[app] = json.loads(box.read("config.json").decode("utf-8"))
        finally:
            box.close()
    return json.loads(json.dumps(_DEFAULTS[app]))


def make_config(base_url, keys=None, app=None, **members):
    """The program's defaults with every provider pointing at the fake
    provider under a path of its own id, the given keys in clear, and the
    given members."""
    return config_pointing_at(program_defaults(app), base_url, keys, **members)


def config_pointing_at(defaults, base_url, keys=None, **members):
    """make_config from the record a first start wrote (the Linux program's
    or the Windows one's), left as it was."""
    config = json.loads(json.dumps(defaults))
    point_providers_at(config, base_url)
    config["keys"] = {slot: "" for slot in config["keys"]}
    config["keys"].update(keys or {})
    config.update(members)
    return config


def point_providers_at(config, base_url):
    """Every provider's base URL to a path of its own id under base_url."""
    for provider in config["providers"]:
        provider["base_url"] = f"{base_url}/{provider['id']}"


def images_of(request):
    """The images of a recorded chat request, decoded (Pillow)."""
    from PIL import Image
    body = json.loads(request["body"])
    out = []
    for part in body["messages"][0]["content"]:
        if isinstance(part, dict) and part.get("type") == "image_url":
            url = part["image_url"]["url"]
            assert url.startswith("data:image/jpeg;base64,"), url[:40]
            out.append(Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1]))))
    return out


# ---- keys and windows -------------------------------------------------------

KEYSYM = {"`": 0x60, "esc": 0xFF1B, "z": 0x7A, "0": 0x30, "pgup": 0xFF55}
CTRL, SHIFT = 0x4, 0x1


def key_taken(key, mods=0):
    """True when some client holds the combination as a global hotkey."""
    rc = subprocess.run([KEY_PROBE, hex(KEYSYM[key]), hex(mods)]).returncode
    if rc not in (0, 1):
        raise RuntimeError(f"key probe failed for {key}")
    return rc == 1


def press(*keys):
    run("xdotool", "key", "--delay", "60", *keys)


def app_windows(pid, visible=True):
    """(id, x, y, width, height) of the program's mapped top-level windows."""
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--pid", str(pid), ""]
    found = []
    for wid in walk_windows(*args).stdout.split():
        # --pid also lets through windows that carry no pid at all.
        if window_pid(int(wid)) != pid:
            continue
        geo = run("xdotool", "getwindowgeometry", "--shell", wid).stdout
        values = dict(line.split("=", 1) for line in geo.split() if "=" in line)
        if {"X", "Y", "WIDTH", "HEIGHT"} <= values.keys():
            found.append((int(wid), int(values["X"]), int(values["Y"]),
                          int(values["WIDTH"]), int(values["HEIGHT"])))
    return found


def open_tray_menu(pid):
    """Clicks the program's tray icon and returns once its menu is on screen
    (a new visible window of the program)."""
    before = {w[0] for w in app_windows(pid)}
    icon = tray_icons(pid)[0]
    run("xdotool", "mousemove", "--window", str(icon), "5", "5", "click", "1")
    menu = wait_for(lambda: [w for w in app_windows(pid) if w[0] not in before and w[3] > 40])
    if not menu:
        raise AssertionError("the tray menu did not open")
    return menu[0]


def counter_window(pid):
    """The multi-shot counter: the program's visible 78 × 38 window."""
    wins = [w for w in app_windows(pid) if (w[3], w[4]) == (78, 38)]
    return wins[0] if wins else None


def overlay_window(pid):
    """The answer box: a visible window of the program that is neither the
    counter nor a tray icon (the tray's icons are tiny squares)."""
    wins = [w for w in app_windows(pid) if (w[3], w[4]) != (78, 38) and w[3] > 40]
    return wins[0] if wins else None


# ---- a private session bus ----------------------------------------------------

TRIGGER_SERVICE = "org.kelvane.Kelvane"
TRIGGER_PATH = "/org/kelvane/Kelvane"
ASK = ["gdbus", "call", "--session", "--dest", TRIGGER_SERVICE, "--object-path", TRIGGER_PATH,
       "--method", f"{TRIGGER_SERVICE}.Ask"]


class DeskCase(unittest.TestCase):
    """The program on a desk of scripts/with-wayland-desktop.sh, with a fake
    provider, asked through the session bus as a desktop shortcut asks it."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)

    def start(self):
        os.makedirs(self.box.data_dir, exist_ok=True)
        with open(self.box.path("config.json"), "w", encoding="utf-8") as f:
            json.dump(make_config(self.provider.url, {"zhipu": "zk-test"}), f, ensure_ascii=False)
        self.app = self.box.start()
        has_owner = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{TRIGGER_SERVICE}"]
        self.assertTrue(wait_for(lambda: "boolean true" in run(*has_owner).stdout),
                        f"the program did not start: {self.box.log_text()}")

    def ask(self, timeout=10):
        """The trigger's Ask; the call returns once the key's work is done."""
        done = run(*ASK, timeout=timeout)
        self.assertEqual(done.returncode, 0, done.stderr)


class SessionBus:
    """A session bus of the test's own (dbus-daemon in a folder of its own),
    stopped by its process id."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kelvane-bus-")
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             f"--address=unix:path={self.folder}/bus"],
            stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def run(self, *args):
        return subprocess.run(args, capture_output=True, text=True, timeout=10, env={**os.environ, **self.env})

    def has_owner(self, name):
        out = self.run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}")
        return "boolean true" in out.stdout

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.proc.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)
