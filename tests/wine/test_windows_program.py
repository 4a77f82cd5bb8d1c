"""kelvane.exe from the Windows zip, under Wine on the virtual desktop that
scripts/with-desktop.sh prepared (openbox and a tray): started as a user
would, read as a user would see it (files in %APPDATA%, windows, the tray,
the requests the fake provider received)."""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from kelvane_e2e import FakeProvider, images_of, press, run, wait_for, walk_windows  # noqa: E402

ZIP = os.environ.get("KELVANE_ZIP", "")
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"


def docked_windows():
    """X windows docked in the tray host's panel (any process's)."""
    tree = walk_windows("xwininfo", "-root", "-tree").stdout.splitlines()
    docked, panel_indent = [], None
    for line in tree:
        indent = len(line) - len(line.lstrip())
        if panel_indent is not None and indent <= panel_indent:
            panel_indent = None
        if panel_indent is None:
            if '"panel"' in line or "trayer" in line.lower():
                panel_indent = indent
            continue
        word = line.strip().split(" ", 1)[0]
        if word.startswith("0x"):
            docked.append(int(word, 16))
    return docked


def window_of(pid, name):
    """Visible X windows titled exactly `name` that belong to process `pid`."""
    out = walk_windows("xdotool", "search", "--onlyvisible", "--name", f"^{name}$").stdout.split()
    return [int(w) for w in out if run("xdotool", "getwindowpid", w).stdout.strip() == str(pid)]


def visible_windows(pid):
    out = walk_windows("xdotool", "search", "--onlyvisible", "--pid", str(pid), "").stdout.split()
    return [int(w) for w in out if run("xdotool", "getwindowpid", w).stdout.strip() == str(pid)]


class WindowsProgram(unittest.TestCase):
    """One Wine prefix (a fresh Windows user) for the whole class; each test
    starts from an empty %APPDATA%\\kelvane and ends every Wine process."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kelvane-wine-")
        cls.app_dir = os.path.join(cls.root, "kelvane")
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(cls.root)
        cls.exe = os.path.join(cls.app_dir, "kelvane.exe")
        cls.env = dict(os.environ)
        cls.env.update({
            "WINEPREFIX": os.path.join(cls.root, "prefix"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "HOME": os.path.join(cls.root, "home"),
        })
        # Windows' own per-user folders come from the prefix, not from here.
        for name in ("APPDATA", "KELVANE_SMOKE", "WINEPATH"):
            cls.env.pop(name, None)
        os.makedirs(cls.env["HOME"])
        subprocess.run([WINE, "wineboot", "--init"], env=cls.env, capture_output=True, timeout=300)
        subprocess.run([WINESERVER, "-w"], env=cls.env, timeout=120)
        roaming = glob.glob(os.path.join(cls.root, "prefix", "drive_c", "users", "*", "AppData", "Roaming"))
        roaming = [r for r in roaming if "/Public/" not in r]
        assert roaming, "the prefix has no user profile"
        cls.data_dir = os.path.join(roaming[0], "kelvane")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        shutil.rmtree(self.data_dir, ignore_errors=True)
        for name in ("keys.txt",):
            path = os.path.join(self.app_dir, name)
            if os.path.exists(path):
                os.remove(path)
        self.processes = []

    def tearDown(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        for p in self.processes:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    # ---- helpers -------------------------------------------------------------

    def start(self, *args, **extra_env):
        env = dict(self.env)
        env.update(extra_env)
        proc = subprocess.Popen([WINE, *args], env=env, cwd=self.root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(proc)
        return proc

    def data(self, name):
        with open(os.path.join(self.data_dir, name), "rb") as f:
            return f.read()

    def write_config(self, config):
        os.makedirs(self.data_dir, exist_ok=True)
        text = json.dumps(config, ensure_ascii=False, indent=2).replace("\n", "\r\n")
        with open(os.path.join(self.data_dir, "config.json"), "wb") as f:
            f.write(text.encode("utf-8"))

    def config_for(self, base_url, keys):
        """The record this kelvane.exe writes at its first start, with every
        provider pointing at the fake provider and the given keys in clear."""
        if not hasattr(WindowsProgram, "_defaults"):
            self.assertEqual(self.start(self.exe, KELVANE_SMOKE="1").wait(90), 0)
            WindowsProgram._defaults = self.data("config.json").decode("utf-8")
            shutil.rmtree(self.data_dir)
        config = json.loads(WindowsProgram._defaults)
        for provider in config["providers"]:
            provider["base_url"] = f"{base_url}/{provider['id']}"
        config["keys"] = {slot: "" for slot in config["keys"]}
        config["keys"].update(keys)
        return config

    def start_program_and_wait_for_its_icon(self, **extra_env):
        before = set(docked_windows())
        proc = self.start(self.exe, **extra_env)
        # Docking nests the icon in windows of the tray's; the innermost
        # (listed last) is the one that takes clicks.
        icon = wait_for(lambda: [w for w in docked_windows() if w not in before], timeout=60)
        self.assertTrue(icon, "no tray icon docked")
        return proc, icon[-1]

    # ---- tests -----------------------------------------------------------------

    def test_smoke_start_writes_files_seals_keys_and_docks_an_icon(self):
        with open(os.path.join(self.app_dir, "keys.txt"), "w", encoding="utf-8") as f:
            f.write("zk-wine-1\ndk-wine-2\n")
        before = set(docked_windows())
        proc = self.start(self.exe, KELVANE_SMOKE="1")
        self.assertTrue(wait_for(lambda: set(docked_windows()) - before, timeout=60), "no tray icon docked")
        self.assertEqual(proc.wait(90), 0)

        raw = self.data("config.json")
        self.assertIn(b"\r\n", raw)
        self.assertNotIn(b"\n", raw.replace(b"\r\n", b""), "a line end without CR")
        config = json.loads(raw.decode("utf-8"))
        for slot in ("zhipu", "deepseek"):
            self.assertTrue(config["keys"][slot].startswith("kelvane:dpapi:v1:"), config["keys"][slot])
        self.assertNotIn(b"zk-wine-1", raw)
        self.assertNotIn(b"dk-wine-2", raw)
        log = self.data("debug.log").decode("utf-8")
        self.assertRegex(log, r"^\[\d\d:\d\d:\d\d\] started\r\n")

    def test_second_start_shows_the_box_and_exits_once_it_is_dismissed(self):
        first, _ = self.start_program_and_wait_for_its_icon()
        second = self.start(self.exe)
        box = wait_for(lambda: window_of(second.pid, "Kelvane"), timeout=60)
        self.assertTrue(box, "no message box from the second start")
        self.assertIsNone(second.poll())
        run("xdotool", "windowactivate", "--sync", str(box[0]))
        press("Return")
        self.assertEqual(second.wait(30), 0)
        self.assertIsNone(first.poll(), "the first instance ended")

    def test_trigger_hotkey_asks_about_the_screen_and_shows_the_answer_without_taking_focus(self):
        provider = FakeProvider()
        self.addCleanup(provider.close)
        provider.add_rules({"answer": "答案：\n B"})
        self.write_config(self.config_for(provider.url, keys={"zhipu": "zk-1"}))

        # Wine delivers a global hotkey while one of its own windows has the focus.
        self.start("notepad.exe")
        editor = wait_for(lambda: [int(w) for w in walk_windows("xdotool", "search", "--onlyvisible", "--name",
                                                       "Notepad").stdout.split()], timeout=60)
        self.assertTrue(editor, "notepad did not open")
        run("xdotool", "windowactivate", "--sync", str(editor[0]))
        focused = run("xdotool", "getactivewindow").stdout.strip()
        proc, _ = self.start_program_and_wait_for_its_icon()

        # The hotkeys are registered just after the icon appears: press until
        # the first question arrives, then no more.
        def asked():
            press("ctrl+shift+z")
            return wait_for(provider.chat_requests, timeout=3)
        self.assertTrue(wait_for(asked, timeout=60, interval=0), "no request reached the provider")
        saved = wait_for(lambda: json.loads(self.data("config.json"))["last_answer"] == "答案： B", timeout=30)
        self.assertTrue(saved, "the answer was not stored")
        self.assertEqual(len(provider.chat_requests()), 1)

        request = provider.chat_requests()[0]
        images = images_of(request)
        self.assertEqual(len(images), 1)
        screen = run("xdotool", "getdisplaygeometry").stdout.split()
        self.assertEqual(images[0].size, (int(screen[0]), int(screen[1])))
        self.assertEqual(json.loads(request["body"])["model"], "glm-5.3-flash")
        self.assertTrue(wait_for(lambda: visible_windows(proc.pid), timeout=10), "no answer box shown")
        self.assertEqual(run("xdotool", "getactivewindow").stdout.strip(), focused)

    def test_settings_dialog_opens_from_the_tray_menu(self):
        proc, icon = self.start_program_and_wait_for_its_icon()

        # A click on the icon opens the menu; its first item is "设置".
        def menu():
            # The icon's tooltip is a window of the program too, one line high.
            for wid in visible_windows(proc.pid):
                g = run("xdotool", "getwindowgeometry", "--shell", str(wid)).stdout
                at = dict(line.split("=", 1) for line in g.split() if "=" in line)
                if int(at.get("HEIGHT", 0)) >= 40:
                    return int(at["X"]), int(at["Y"])
            return None

        run("xdotool", "mousemove", "--window", str(icon), "4", "4", "click", "1")
        at = wait_for(menu, timeout=30)
        self.assertTrue(at, "no menu after a click on the tray icon")
        run("xdotool", "mousemove", str(at[0] + 20), str(at[1] + 10), "click", "1")
        self.assertTrue(wait_for(lambda: window_of(proc.pid, "Kelvane · 设置"), timeout=30),
                        "the settings dialog did not open from the tray menu")


if __name__ == "__main__":
    if not ZIP or not os.path.isfile(ZIP):
        sys.exit("KELVANE_ZIP must name the Windows zip (scripts/build-windows.sh)")
    unittest.main(verbosity=2)
