"""kelvane-setup.exe (scripts/build-windows.sh) under Wine, silently, each
test in a fresh Windows user (a copy of a freshly made prefix): where the
files go, the Start-menu shortcut, the registry entries that Settings > Apps
and start at logon read, upgrades over an install that holds the user's data,
the refusal while Kelvane runs, and the uninstaller. Read as Windows keeps
it: the prefix's files, its registry (user.reg, once the Wine session has
ended and saved it), the shortcut's own bytes."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import shell_link  # noqa: E402
from desktop import docked_windows, focus, reset_root  # noqa: E402
from kelvane_e2e import app_windows, press, wait_for  # noqa: E402
from wine_prefix import WinePrefix, read_user_reg  # noqa: E402

SETUP = os.environ.get("KELVANE_SETUP", "")
PORTABLE = os.environ.get("KELVANE_PORTABLE", "")
VERSION = os.environ.get("KELVANE_VERSION", "")
WORK = os.environ.get("KELVANE_WINE_TMP") or None

UNINSTALLS = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
UNINSTALL_KEY = UNINSTALLS + r"\Kelvane"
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


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One freshly made prefix; every test starts from a copy of it (a
        # copy takes a second or two, making one ten or more).
        cls.root = tempfile.mkdtemp(prefix="kelvane-setup-", dir=WORK)
        # Command lines and file names in UTF-8 on the Unix side.
        base = dict(os.environ, LC_ALL="C.UTF-8")
        cls.template = WinePrefix(os.path.join(cls.root, "template"), os.path.join(cls.root, "home"), base)
        cls.template.make()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        reset_root()
        self.wine = None
        self.fresh_user()

    def fresh_user(self):
        """A new prefix, copied from the template; the one before it ends."""
        if self.wine:
            self.assertEqual(self.end_session(), [], "Wine did not end cleanly")
        prefix = tempfile.mkdtemp(prefix="prefix-", dir=self.root)
        os.rmdir(prefix)
        self.wine = self.template.copy(prefix)
        self.profile = self.wine.profile
        self.default_dir = self.profile + r"\AppData\Local\Programs\Kelvane"
        self.data_dir = self.profile + r"\AppData\Roaming\kelvane"
        self.shortcut = self.profile + r"\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Kelvane.lnk"

    def end_session(self):
        problems = self.wine.end_session()
        shutil.rmtree(self.wine.prefix, ignore_errors=True)
        return problems

    def tearDown(self):
        self.assertEqual(self.end_session(), [], "Wine did not end cleanly")

    # ---- helpers -----------------------------------------------------------------

    def unix(self, windows_path):
        return self.wine.unix(windows_path)

    def wine_run(self, *args, timeout=120):
        return self.wine.run(*args, timeout=timeout, cwd=self.root).returncode

    def start(self, *args, **extra_env):
        return self.wine.start(*args, cwd=self.root, **extra_env)

    def settle(self):
        """Waits until every Wine process of the prefix has ended and the
        session has saved the registry."""
        self.wine.settle()

    @staticmethod
    def last_switch(switch, path):
        # NSIS takes /D= and _?= unquoted, as the command line's last words;
        # Wine would quote an argument with spaces, so each word goes alone.
        return (switch + path).split(" ")

    def install(self, *switches, folder=None):
        args = [SETUP, "/S", *switches]
        if folder:
            args += self.last_switch("/D=", folder)
        status = self.wine_run(*args)
        self.settle()
        return status

    def uninstall(self, folder, *switches):
        """The uninstaller as Settings > Apps starts it: it copies itself to
        the temporary folder, starts the copy and returns; the copy's work is
        done when the Wine session ends."""
        status = self.wine_run(folder + r"\uninstall.exe", "/S", *switches)
        self.settle()
        return status

    def registry(self):
        return self.wine.user_reg()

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

    def read_if_there(self, windows_path):
        try:
            return self.read(windows_path)
        except FileNotFoundError:
            return b""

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
        before = set(docked_windows())
        proc = self.start(folder + r"\kelvane.exe", KELVANE_SMOKE="1")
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
        proc = self.start(self.default_dir + r"\kelvane.exe")
        # The icon comes after the program holds its mutex, and the line in
        # debug.log that says it started comes after the icon: the picture
        # of its files is taken once both are there.
        self.assertTrue(wait_for(lambda: set(docked_windows()) - before, timeout=60), "Kelvane did not start")
        log = self.data_dir + r"\debug.log"
        self.assertTrue(wait_for(lambda: re.search(rb"\] started\r\n", self.read_if_there(log)), timeout=60),
                        "Kelvane did not log its start")

        def state():
            return (tree(self.unix(self.default_dir)), self.read(self.shortcut),
                    tree(self.unix(self.data_dir)))
        files = state()
        registry = self.registry()
        self.assertIn("config.json", files[2])
        self.assertIn("debug.log", files[2])

        # Started by hand, it asks the user to quit Kelvane and waits for the
        # answer; cancelling the question leaves everything as it was.
        asking = self.start(SETUP)
        box = wait_for(lambda: app_windows(asking.pid), timeout=60)
        self.assertTrue(box, "the installer did not ask")
        self.assertIsNone(asking.poll(), "the installer did not wait for the answer")
        focus(box[0][0])
        press("Escape")
        self.assertEqual(asking.wait(30), RUNNING)

        self.assertEqual(self.wine_run(SETUP, "/S", "/AUTOSTART"), RUNNING)
        # In place (_?=): the uninstaller's own exit status, not its launcher's.
        self.assertEqual(self.wine_run(self.default_dir + r"\uninstall.exe", "/S", "/REMOVEDATA",
                                   *self.last_switch("_?=", self.default_dir)), RUNNING)
        self.assertIsNone(proc.poll(), "Kelvane ended")
        self.assertEqual(state(), files)
        self.assertEqual(self.wine.end_session(), [], "Wine did not end cleanly")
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
        # A file the user put into the install folder itself, named like none of Kelvane's.
        inside = {"我的设置.ini": hashlib.sha256(b"mine").hexdigest()}
        cases = [
            # (folder given with /D= below the profile, or None for the default; a file of
            #  the user's in it beforehand; one put into the install folder afterwards;
            #  uninstaller switches; data folder removed)
            (None, False, False, [], False),
            (r"\我的 程序", True, True, ["/REMOVEDATA"], True),
            (None, False, True, [], False),
        ]
        for i, (chosen, user_file, user_file_inside, switches, data_removed) in enumerate(cases):
            with self.subTest(folder=chosen, switches=switches):
                if i:
                    self.fresh_user()
                chosen = self.profile + chosen if chosen else self.default_dir
                if user_file:
                    self.write(chosen + r"\我的笔记.txt", b"notes")
                # A folder that holds other files gets one of Kelvane's own.
                folder = chosen + r"\Kelvane" if user_file else chosen
                self.assertEqual(self.install("/AUTOSTART", folder=chosen), 0)
                self.assert_installed(folder, autostart=True)
                self.write(folder + r"\keys.txt", b"zk-clear-text\r\n")
                if user_file_inside:
                    self.write(folder + r"\我的设置.ini", b"mine")
                self.write(self.data_dir + r"\config.json", config)
                self.assertIsNotNone(self.run_value())
                self.assertIsNotNone(self.uninstall_entry())

                self.assertEqual(self.uninstall(folder, *switches), 0)
                # Only what the installer put there goes, keys.txt included.
                left = dict(notes) if user_file else {}
                if user_file_inside:
                    below = os.path.relpath(self.unix(folder), self.unix(chosen))
                    left.update({os.path.normpath(os.path.join(below, n)): d for n, d in inside.items()})
                if left:
                    self.assertEqual(tree(self.unix(chosen)), left)
                else:
                    self.assertFalse(os.path.exists(self.unix(folder)), "the program folder is left")
                self.assertFalse(os.path.exists(self.unix(self.shortcut)), "the shortcut is left")
                self.assertIsNone(self.uninstall_entry(), "the Uninstall key is left")
                self.assertIsNone(self.run_value(), "the Run value is left")
                if data_removed:
                    self.assertFalse(os.path.exists(self.unix(self.data_dir)), "the data folder is left")
                else:
                    self.assertEqual(self.read(self.data_dir + r"\config.json"), config)

    def test_the_winget_manifest_installs_as_it_says_and_names_the_uninstall_entry_written(self):
        out = tempfile.mkdtemp(prefix="manifests-", dir=self.root)
        subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "scripts", "package-manifests.py"),
                        "https://downloads.example.org/kelvane/", "--build", os.path.dirname(SETUP), "--out", out],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        winget = os.path.join(out, "winget", "manifests", "k", "Kelvane", "Kelvane", VERSION)

        def manifest(name):
            with open(os.path.join(winget, name), encoding="utf-8") as f:
                return yaml.safe_load(f)
        installer = manifest("Kelvane.Kelvane.installer.yaml")
        locale = manifest("Kelvane.Kelvane.locale.en-US.yaml")
        switches = installer["InstallerSwitches"]

        # As winget runs it for "winget install --silent --location <folder>".
        folder = self.profile + r"\winget 的位置"
        location = switches["InstallLocation"].replace("<INSTALLPATH>", folder)
        status = self.wine_run(SETUP, *switches["Silent"].split(), *location.split(" "))
        self.settle()
        self.assertEqual(status, 0)
        self.assert_installed(folder, autostart=False)

        # Per user (Scope: user): an entry in HKCU only, under the key the
        # manifest names as the product code.
        registry = self.registry()
        entries = [k[len(UNINSTALLS) + 1:] for k in registry if k.startswith(UNINSTALLS.lower() + "\\")]
        self.assertEqual(entries, [installer["ProductCode"].lower()])
        machine = read_user_reg(os.path.join(self.wine.prefix, "system.reg"))
        self.assertFalse([k for k in machine if "\\uninstall\\kelvane" in k], "an entry for every user")
        self.assertEqual(installer["Scope"], "user")
        entry = registry[(UNINSTALLS + "\\" + installer["ProductCode"]).lower()]
        arp, = installer["AppsAndFeaturesEntries"]
        self.assertEqual(arp["ProductCode"], installer["ProductCode"])
        for field, registry_name, expected in (("DisplayName", "DisplayName", locale["PackageName"]),
                                               ("Publisher", "Publisher", locale["Publisher"])):
            with self.subTest(field):
                self.assertEqual(arp[field], expected)
                self.assertEqual(entry[registry_name], expected)
        # winget reads the version from DisplayVersion.
        self.assertEqual(entry["DisplayVersion"], installer["PackageVersion"])

    def test_a_folder_of_another_program_gets_a_folder_of_its_own_and_keeps_its_files(self):
        # Names an installer of another program leaves, and a key file of its own.
        others = {
            "uninstall.exe": b"MZ another program's uninstaller",
            "Qt5Core.dll": b"MZ another program's Qt",
            "keys.txt": b"another program's keys\r\n",
        }
        cases = [
            # (folder given with /D= below the profile, its files beforehand,
            #  where Kelvane goes below it, whether that folder is then given again)
            (r"\Tools\别的程序", others, r"\Kelvane", True),
            ("\\Tools\\别的程序\\", others, "Kelvane", False),
            # The folder it appends holds other files as well (an unzipped portable copy):
            # the rule again, until a folder of Kelvane's own.
            (r"\Tools", {"readme.txt": b"tools\r\n", "Kelvane\\kelvane.exe": b"MZ an unzipped portable copy",
                         "Kelvane\\Qt5Core.dll": b"MZ its Qt", "Kelvane\\keys.txt": b"its keys\r\n"},
             r"\Kelvane\Kelvane", False),
            # An empty folder is used as it is.
            (r"\空文件夹", {}, "", False),
        ]
        for i, (chosen, files, below, again) in enumerate(cases):
            with self.subTest(folder=chosen):
                if i:
                    self.fresh_user()
                chosen = self.profile + chosen
                os.makedirs(self.unix(chosen.rstrip("\\")), exist_ok=True)
                for name, data in files.items():
                    self.write(chosen.rstrip("\\") + "\\" + name, data)
                before = tree(self.unix(chosen.rstrip("\\")))
                folder = chosen + below

                self.assertEqual(self.install(folder=chosen), 0)
                for name, data in files.items():
                    self.assertEqual(self.read(chosen.rstrip("\\") + "\\" + name), data, name)
                self.assert_installed(folder, autostart=False)
                if again:
                    # An earlier install's folder is used as it is.
                    self.assertEqual(self.install(folder=folder), 0)
                    self.assert_installed(folder, autostart=False)

                self.assertEqual(self.uninstall(folder), 0)
                self.assertIsNone(self.uninstall_entry(), "the Uninstall key is left")
                if files:
                    self.assertEqual(tree(self.unix(chosen.rstrip("\\"))), before,
                                     "the other program's folder changed")
                else:
                    self.assertFalse(os.path.exists(self.unix(folder)), "the program folder is left")


if __name__ == "__main__":
    for name, value in (("KELVANE_SETUP", SETUP), ("KELVANE_PORTABLE", PORTABLE), ("KELVANE_VERSION", VERSION)):
        if not value:
            sys.exit(f"{name} must be set (scripts/build-windows.sh makes the installer)")
    unittest.main(verbosity=2)
