"""kelvane-setup.exe (scripts/build-windows.sh) under Wine, silently, each
test in a fresh Windows user (a copy of a freshly made prefix): where the
files go, the Start-menu shortcut, the registry entries that Settings > Apps
and start at logon read, upgrades over an install that holds the user's data,
the refusal while Kelvane runs, and the uninstaller. Read as Windows keeps
it: the prefix's files, its registry (user.reg, once the Wine session has
ended and saved it), the shortcut's own bytes."""

import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import shell_link  # noqa: E402
from kelvane_e2e import app_windows, press, run, wait_for  # noqa: E402
from test_windows_program import docked_windows  # noqa: E402

SETUP = os.environ.get("KELVANE_SETUP", "")
PORTABLE = os.environ.get("KELVANE_PORTABLE", "")
VERSION = os.environ.get("KELVANE_VERSION", "")
WORK = os.environ.get("KELVANE_WINE_TMP") or None
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"

UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvane"
RUN_KEY = r"Software\Microsoft\Windows\CurrentVersion\Run"
RUNNING = 2  # the installer's exit status when Kelvane runs


def tree(folder):
    """Every file below `folder`: relative path -> SHA-256 of its bytes."""
    out = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


# ---- Wine's registry file ------------------------------------------------------

_ESCAPES = {"a": "\a", "b": "\b", "t": "\t", "n": "\n", "v": "\v", "f": "\f", "r": "\r", "e": "\x1b"}


def _unescape(text):
    """A quoted string of Wine's registry files: \\xN..., up to four hex
    digits, for anything outside printable ASCII; C escapes for the rest."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        c = text[i + 1]
        if c == "x":
            m = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2:])
            out.append(chr(int(m.group(0), 16)))
            i += 2 + len(m.group(0))
        else:
            out.append(_ESCAPES.get(c, c))
            i += 2
    return "".join(out)


def read_user_reg(path):
    """HKEY_CURRENT_USER as Wine saved it: {key path (lower case): {value
    name: str or int}}; string and DWORD values only, the rest as raw text."""
    keys, current = {}, None
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r'^\[(.*)\](?: \d+)?$', line)
            if m:
                current = keys.setdefault(_unescape(m.group(1)).lower(), {})
                continue
            m = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line)
            if current is None or not m:
                continue
            name = "" if m.group(1) == "@" else _unescape(m.group(1)[1:-1])
            raw = m.group(2)
            if raw.startswith('"') or raw.startswith('str(2):"'):
                current[name] = _unescape(raw[raw.index('"') + 1:-1])
            elif raw.startswith("dword:"):
                current[name] = int(raw[6:], 16)
            else:
                current[name] = raw
    return keys


class Installer(unittest.TestCase):
    template = None

    @classmethod
    def setUpClass(cls):
        # One freshly made prefix; every test starts from a copy of it (a
        # copy takes a second or two, making one ten or more).
        cls.root = tempfile.mkdtemp(prefix="kelvane-setup-", dir=WORK)
        cls.home = os.path.join(cls.root, "home")
        os.makedirs(cls.home)
        cls.template = os.path.join(cls.root, "template")
        env = cls.base_env(cls.template)
        subprocess.run([WINE, "wineboot", "--init"], env=env, capture_output=True, timeout=300, check=True)
        subprocess.run([WINESERVER, "-w"], env=env, timeout=120)
        users = [u for u in glob.glob(os.path.join(cls.template, "drive_c", "users", "*"))
                 if os.path.basename(u) != "Public" and not os.path.islink(u)]
        assert len(users) == 1, users
        cls.user = os.path.basename(users[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def base_env(cls, prefix):
        env = dict(os.environ)
        env.update({
            "WINEPREFIX": prefix,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "HOME": cls.home,
            # Command lines and file names in UTF-8 on the Unix side.
            "LC_ALL": "C.UTF-8",
        })
        for name in ("APPDATA", "LOCALAPPDATA", "KELVANE_SMOKE", "WINEPATH"):
            env.pop(name, None)
        return env

    def setUp(self):
        self.prefix = None
        self.processes = []
        self.fresh_user()

    def fresh_user(self):
        """A new prefix, copied from the template; the one before it ends."""
        if self.prefix:
            self.end_session()
        self.prefix = tempfile.mkdtemp(prefix="prefix-", dir=self.root)
        os.rmdir(self.prefix)
        subprocess.run(["cp", "-a", self.template, self.prefix], check=True)
        self.env = self.base_env(self.prefix)
        self.profile = rf"C:\users\{self.user}"
        self.default_dir = self.profile + r"\AppData\Local\Programs\Kelvane"
        self.data_dir = self.profile + r"\AppData\Roaming\kelvane"
        self.shortcut = self.profile + r"\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Kelvane.lnk"

    def end_session(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        for p in self.processes:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.processes = []
        shutil.rmtree(self.prefix, ignore_errors=True)

    def tearDown(self):
        self.end_session()

    # ---- helpers -----------------------------------------------------------------

    def unix(self, windows_path):
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(self.prefix, "drive_c", *windows_path[3:].split("\\"))

    def wine(self, *args, timeout=120):
        return subprocess.run([WINE, *args], env=self.env, cwd=self.root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout).returncode

    def settle(self):
        """Waits until every Wine process of the prefix has ended and the
        session has saved the registry."""
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=120)

    @staticmethod
    def last_switch(switch, path):
        # NSIS takes /D= and _?= unquoted, as the command line's last words;
        # Wine would quote an argument with spaces, so each word goes alone.
        return (switch + path).split(" ")

    def install(self, *switches, folder=None):
        args = [SETUP, "/S", *switches]
        if folder:
            args += self.last_switch("/D=", folder)
        status = self.wine(*args)
        self.settle()
        return status

    def uninstall(self, folder, *switches):
        """The uninstaller as Settings > Apps starts it: it copies itself to
        the temporary folder, starts the copy and returns; the copy's work is
        done when the Wine session ends."""
        status = self.wine(folder + r"\uninstall.exe", "/S", *switches)
        self.settle()
        return status

    def registry(self):
        return read_user_reg(os.path.join(self.prefix, "user.reg"))

    def uninstall_entry(self):
        return self.registry().get(UNINSTALL_KEY.lower())

    def run_value(self):
        return self.registry().get(RUN_KEY.lower(), {}).get("Kelvane")

    def write(self, windows_path, data):
        path = self.unix(windows_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, windows_path):
        with open(self.unix(windows_path), "rb") as f:
            return f.read()

    # ---- what an install leaves -----------------------------------------------------

    def assert_installed(self, folder, autostart):
        installed = tree(self.unix(folder))
        self.assertIn("uninstall.exe", installed)
        del installed["uninstall.exe"]
        installed.pop("keys.txt", None)
        self.assertEqual(installed, tree(PORTABLE), "the install folder differs from the portable folder")

        exe = folder + r"\kelvane.exe"
        link = shell_link.read(self.unix(self.shortcut))
        self.assertEqual(link["target"].lower(), exe.lower())
        self.assertEqual(link["working_dir"].lower(), folder.lower())

        entry = self.uninstall_entry()
        self.assertIsNotNone(entry, "no Uninstall key")
        uninstaller = f'"{folder}\\uninstall.exe"'
        size_kb = sum(os.path.getsize(os.path.join(b, n)) for b, _, ns in os.walk(PORTABLE) for n in ns) / 1024
        self.assertAlmostEqual(entry.pop("EstimatedSize"), size_kb, delta=1)
        self.assertEqual(entry, {
            "DisplayName": "Kelvane",
            "DisplayVersion": VERSION,
            "DisplayIcon": exe + ",0",
            "Publisher": "Kelvane",
            "InstallLocation": folder,
            "UninstallString": uninstaller,
            "QuietUninstallString": uninstaller + " /S",
            "NoModify": 1,
            "NoRepair": 1,
        })
        self.assertEqual(self.run_value(), f'"{exe}"' if autostart else None)

    def assert_smoke_start(self, folder):
        """The installed program's first start, as a user's: keys.txt beside
        it; the tray icon appears, the keys end up sealed in config.json."""
        self.write(folder + r"\keys.txt", b"zk-setup-1\r\ndk-setup-2\r\n")
        env = dict(self.env, KELVANE_SMOKE="1")
        before = set(docked_windows())
        proc = subprocess.Popen([WINE, folder + r"\kelvane.exe"], env=env, cwd=self.root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(proc)
        self.assertTrue(wait_for(lambda: set(docked_windows()) - before, timeout=60), "no tray icon docked")
        self.assertEqual(proc.wait(90), 0)
        config = self.read(self.data_dir + r"\config.json")
        self.assertRegex(config, rb'"zhipu": "kelvane:dpapi:v1:')
        self.assertNotIn(b"zk-setup-1", config)
        self.assertRegex(self.read(self.data_dir + r"\debug.log"), rb"\] started\r\n")

    # ---- tests ---------------------------------------------------------------------------

    def test_silent_install_places_files_shortcut_and_registry_entries_and_the_program_starts(self):
        cases = [
            # (install folder below the profile, or None for the default; switches; start at logon)
            (None, [], False),
            (r"\我的 程序\Kelvane 助手", ["/AUTOSTART"], True),
        ]
        for i, (folder, switches, autostart) in enumerate(cases):
            with self.subTest(folder=folder, switches=switches):
                if i:
                    self.fresh_user()
                folder = self.profile + folder if folder else None
                self.assertEqual(self.install(*switches, folder=folder), 0)
                self.assert_installed(folder or self.default_dir, autostart)
                self.assert_smoke_start(folder or self.default_dir)

    def test_while_kelvane_runs_neither_install_nor_uninstall_changes_anything(self):
        self.assertEqual(self.install(), 0)
        before = set(docked_windows())
        proc = subprocess.Popen([WINE, self.default_dir + r"\kelvane.exe"], env=self.env, cwd=self.root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(proc)
        # The icon comes after the program holds its mutex.
        self.assertTrue(wait_for(lambda: set(docked_windows()) - before, timeout=60), "Kelvane did not start")

        def state():
            return (tree(self.unix(self.default_dir)), self.read(self.shortcut),
                    tree(self.unix(self.data_dir)))
        files = state()
        registry = self.registry()
        self.assertIn("config.json", files[2])

        # Started by hand, it asks the user to quit Kelvane and waits for the
        # answer; cancelling the question leaves everything as it was.
        asking = subprocess.Popen([WINE, SETUP], env=self.env, cwd=self.root,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(asking)
        box = wait_for(lambda: app_windows(asking.pid), timeout=60)
        self.assertTrue(box, "the installer did not ask")
        self.assertIsNone(asking.poll(), "the installer did not wait for the answer")
        run("xdotool", "windowactivate", "--sync", str(box[0][0]))
        press("Escape")
        self.assertEqual(asking.wait(30), RUNNING)

        self.assertEqual(self.wine(SETUP, "/S", "/AUTOSTART"), RUNNING)
        # In place (_?=): the uninstaller's own exit status, not its launcher's.
        self.assertEqual(self.wine(self.default_dir + r"\uninstall.exe", "/S", "/REMOVEDATA",
                                   *self.last_switch("_?=", self.default_dir)), RUNNING)
        self.assertIsNone(proc.poll(), "Kelvane ended")
        self.assertEqual(state(), files)
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        self.settle()
        after = self.registry()
        for key in (UNINSTALL_KEY, RUN_KEY):
            self.assertEqual(after.get(key.lower()), registry.get(key.lower()), key)

    def test_upgrade_replaces_the_program_files_in_place_and_keeps_the_users_files(self):
        folder = self.profile + r"\Apps\Kelvane 旧版"
        self.assertEqual(self.install("/AUTOSTART", folder=folder), 0)
        config = '{\r\n  "preset_rev": 8,\r\n  "last_answer": "答案：B"\r\n}'.encode("utf-8")
        log = "[09:05:07] started\r\n".encode("utf-8")
        keys = b"zk-old\r\n"
        self.write(self.data_dir + r"\config.json", config)
        self.write(self.data_dir + r"\debug.log", log)
        self.write(folder + r"\keys.txt", keys)
        # An earlier version's files: one changed, one missing.
        self.write(folder + r"\kelvane.exe", b"MZ an earlier kelvane.exe")
        os.remove(self.unix(folder + r"\platforms\qwindows.dll"))

        # No /D, no /AUTOSTART: the earlier folder and choice hold.
        self.assertEqual(self.install(), 0)
        self.assert_installed(folder, autostart=True)
        self.assertFalse(os.path.exists(self.unix(self.default_dir)), "installed beside the earlier install")
        self.assertEqual(self.read(self.data_dir + r"\config.json"), config)
        self.assertEqual(self.read(self.data_dir + r"\debug.log"), log)
        self.assertEqual(self.read(folder + r"\keys.txt"), keys)

    def test_uninstall_removes_the_program_and_its_entries_and_the_data_only_when_asked(self):
        config = '{\r\n  "last_answer": "答案：C"\r\n}'.encode("utf-8")
        notes = {"我的笔记.txt": hashlib.sha256(b"notes").hexdigest()}
        cases = [
            # (install folder below the profile, or None for the default; a file of the
            #  user's in it beforehand; uninstaller switches; data folder removed)
            (None, False, [], False),
            (r"\我的 程序", True, ["/REMOVEDATA"], True),
        ]
        for i, (folder, user_file, switches, data_removed) in enumerate(cases):
            with self.subTest(folder=folder, switches=switches):
                if i:
                    self.fresh_user()
                folder = self.profile + folder if folder else self.default_dir
                if user_file:
                    self.write(folder + r"\我的笔记.txt", b"notes")
                self.assertEqual(self.install("/AUTOSTART", folder=folder), 0)
                self.write(folder + r"\keys.txt", b"zk-clear-text\r\n")
                self.write(self.data_dir + r"\config.json", config)
                self.assertIsNotNone(self.run_value())
                self.assertIsNotNone(self.uninstall_entry())

                self.assertEqual(self.uninstall(folder, *switches), 0)
                if user_file:
                    # Only what the installer put there goes, keys.txt included.
                    self.assertEqual(tree(self.unix(folder)), notes)
                else:
                    self.assertFalse(os.path.exists(self.unix(folder)), "the program folder is left")
                self.assertFalse(os.path.exists(self.unix(self.shortcut)), "the shortcut is left")
                self.assertIsNone(self.uninstall_entry(), "the Uninstall key is left")
                self.assertIsNone(self.run_value(), "the Run value is left")
                if data_removed:
                    self.assertFalse(os.path.exists(self.unix(self.data_dir)), "the data folder is left")
                else:
                    self.assertEqual(self.read(self.data_dir + r"\config.json"), config)

if __name__ == "__main__":
    for name, value in (("KELVANE_SETUP", SETUP), ("KELVANE_PORTABLE", PORTABLE), ("KELVANE_VERSION", VERSION)):
        if not value:
            sys.exit(f"{name} must be set (scripts/build-windows.sh makes the installer)")
    unittest.main(verbosity=2)
