"""Helpers for end-to-end tests: run the real kelvane program on the virtual
desktop that scripts/with-desktop.sh prepared, and look at what a user would
see or keep (windows, files)."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

APP = os.environ.get("KELVANE_APP", "")


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Polls until predicate() is truthy; returns its value or None."""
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


def windows_named(pattern, visible_only=True):
    """X window ids whose title matches the regular expression."""
    args = ["xdotool", "search"]
    if visible_only:
        args.append("--onlyvisible")
    out = run(*args, "--name", pattern).stdout.split()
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
    for wid in (int(w) for w in run("xdotool", "search", "--class", "kelvane").stdout.split()):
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

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kelvane-e2e-")
        self.bin_dir = os.path.join(self.root, "bin")
        os.makedirs(self.bin_dir)
        self.app = os.path.join(self.bin_dir, "kelvane")
        shutil.copy2(APP, self.app)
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
