"""The base of the tests that run kelvane.exe from the Windows zip under Wine,
on the desktop that scripts/with-desktop.sh prepared, against the fake
provider.

Names for the tests:
  ZIP                       the zip under test ($KELVANE_ZIP)
  TRIGGER, MULTI            the default hotkeys
  require_zip()             ends the run with a clear message without one
  press_until(keys, done, timeout=60)
                            presses until done() holds (see its note)
  KelvaneUnderWine          a unittest.TestCase: one prefix (a fresh Windows
                            user) for the class, the zip unpacked beside it;
                            each test starts on a bare root of a known colour
                            with no %APPDATA%\\kelvane and no keys.txt, and
                            ends every Wine process. Class attributes:
      prepare_prefix()      classmethod, changes the fresh prefix once
      notepad_at            where open_notepad() puts notepad
    .wine                   the WinePrefix; .root, .app_dir, .exe, .data_dir
    .start(*args, **env)    a Windows program in the prefix
    .data(name), .config(), .log_lines(), .answered(text)
    .write_config(config)   config.json as Windows keeps it (CRLF)
    .config_for(base_url, keys, **members)
                            the record kelvane.exe writes at its first start,
                            every provider pointing at base_url
    .start_program_and_wait_for_its_icon(**env) -> (proc, icon)
    .open_notepad()         notepad with the focus (Wine delivers a global
                            hotkey only while one of its windows has it)
    .focus(wid)
    .start_asking(*rules, keys=None, **members) -> (provider, proc, icon)
    .ask(provider, answer, first=False) -> (box, pixels)
    .answer_box(proc=None), .counter(proc=None)
                            (id, x, y, width, height) of the program's answer
                            box and multi-shot counter, or None
    .box_settled(region=None, timeout=30) -> (box, pixels)
    .label_ink(box, width)  the white text at the start of the box's label
    .wait_for_log(pattern, timeout=60) -> the first matching line
"""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from desktop import docked_windows, focus, ink, reset_root, screenshot  # noqa: E402
from kelvane_e2e import (FakeProvider, app_windows, config_pointing_at, press, run, wait_for,  # noqa: E402
                         windows_named)
from wine_prefix import WinePrefix  # noqa: E402

ZIP = os.environ.get("KELVANE_ZIP", "")
TRIGGER, MULTI = "ctrl+shift+z", "ctrl+shift+0"
COUNTER_SIZE = (78, 38)
PAD_X, PAD_Y = 8, 4  # the answer box's margins round its text


def require_zip():
    if not ZIP or not os.path.isfile(ZIP):
        sys.exit("KELVANE_ZIP must name the Windows zip (scripts/build-windows.sh)")


def press_until(keys, done, timeout=60):
    """Presses the keys until done() holds. The program registers a hotkey
    a moment after its tray icon appears, and Esc and backquote a moment
    after its box changes, so a press may fall before it and be lost: each
    press waits for done() twice as long as the one before (from 3 s), so
    that a slow machine, where a press is handled late, gets the time it
    needs instead of a second press."""
    wait = [3.0]

    def pressed():
        press(*keys)
        outcome = wait_for(done, timeout=wait[0])
        wait[0] *= 2
        return outcome
    return wait_for(pressed, timeout=timeout, interval=0)


class KelvaneUnderWine(unittest.TestCase):
    notepad_at = (0, 0)
    _defaults = {}  # exe -> the record its first start wrote

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kelvane-wine-")
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(cls.root)
            # The zip's one folder, kelvane-<version>.
            cls.app_dir = os.path.join(cls.root, z.namelist()[0].split("/")[0])
        cls.exe = os.path.join(cls.app_dir, "kelvane.exe")
        cls.wine = WinePrefix(os.path.join(cls.root, "prefix"), os.path.join(cls.root, "home")).make()
        cls.data_dir = os.path.join(cls.wine.appdata, "kelvane")
        cls.prepare_prefix()

    @classmethod
    def prepare_prefix(cls):
        """Changes the fresh prefix before the first test (a user setting)."""

    @classmethod
    def tearDownClass(cls):
        cls.wine.end_session()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        reset_root()
        shutil.rmtree(self.data_dir, ignore_errors=True)
        keys_txt = os.path.join(self.app_dir, "keys.txt")
        if os.path.exists(keys_txt):
            os.remove(keys_txt)

    def tearDown(self):
        problems = self.wine.end_session()
        self.assertEqual(problems, [], "Wine did not end cleanly")

    # ---- the program and its files ---------------------------------------------

    def start(self, *args, **extra_env):
        return self.wine.start(*args, cwd=self.root, **extra_env)

    def data(self, name):
        with open(os.path.join(self.data_dir, name), "rb") as f:
            return f.read()

    def config(self):
        return json.loads(self.data("config.json").decode("utf-8"))

    def log_lines(self):
        try:
            return self.data("debug.log").decode("utf-8").split("\r\n")
        except FileNotFoundError:
            return []

    def wait_for_log(self, pattern, timeout=60):
        """The first line of debug.log that matches the regular expression,
        once there is one."""
        found = wait_for(lambda: [line for line in self.log_lines() if re.search(pattern, line)], timeout=timeout)
        self.assertTrue(found, f"no line like {pattern!r} in debug.log: {self.log_lines()}")
        return found[0]

    def answered(self, text):
        try:
            return self.config().get("last_answer") == text
        except (FileNotFoundError, ValueError):
            return False

    def write_config(self, config):
        os.makedirs(self.data_dir, exist_ok=True)
        text = json.dumps(config, ensure_ascii=False, indent=2).replace("\n", "\r\n")
        with open(os.path.join(self.data_dir, "config.json"), "wb") as f:
            f.write(text.encode("utf-8"))

    def config_for(self, base_url, keys, **members):
        if self.exe not in KelvaneUnderWine._defaults:
            # A smoke run ends by itself once it has started.
            self.assertEqual(self.start(self.exe, KELVANE_SMOKE="1").wait(90), 0)
            KelvaneUnderWine._defaults[self.exe] = self.config()
            shutil.rmtree(self.data_dir)
        return config_pointing_at(KelvaneUnderWine._defaults[self.exe], base_url, keys, **members)

    def start_program_and_wait_for_its_icon(self, **extra_env):
        before = set(docked_windows())
        proc = self.start(self.exe, **extra_env)
        icon = wait_for(lambda: [w for w in docked_windows() if w not in before], timeout=60)
        self.assertTrue(icon, "no tray icon docked")
        return proc, icon[-1]

    # ---- asking as a user does -------------------------------------------------

    def focus(self, wid):
        focus(wid)

    def open_notepad(self):
        """Starts notepad, puts it at notepad_at out of the way of the pixels
        the tests read, and gives it the focus."""
        self.start("notepad.exe")
        editor = wait_for(lambda: windows_named("Notepad"), timeout=60)
        self.assertTrue(editor, "notepad did not open")
        self.editor = editor[0]
        run("xdotool", "windowsize", "--sync", str(self.editor), "300", "160")
        run("xdotool", "windowmove", "--sync", str(self.editor), str(self.notepad_at[0]), str(self.notepad_at[1]))
        self.focus(self.editor)
        return self.editor

    def start_asking(self, *rules, keys=None, **members):
        """The fake provider with the given rules, config.json pointing every
        provider at it, notepad with the focus and the program started."""
        provider = FakeProvider()
        self.addCleanup(provider.close)
        if rules:
            provider.add_rules(*rules)
        self.write_config(self.config_for(provider.url, keys or {"zhipu": "zk-1"}, **members))
        self.open_notepad()
        self.proc, icon = self.start_program_and_wait_for_its_icon()
        return provider, self.proc, icon

    def ask(self, provider, answer, first=False):
        """Presses the trigger key (until a request arrives, when `first`:
        the program may still be registering it) and waits for the answer
        to be stored; returns the answer box once it shows it."""
        count = len(provider.chat_requests())
        if first:
            self.assertTrue(press_until((TRIGGER,), lambda: len(provider.chat_requests()) > count),
                            "no request reached the provider")
        else:
            press(TRIGGER)
        self.assertTrue(wait_for(lambda: self.answered(answer), timeout=30),
                        f"the answer {answer!r} was not stored: {self.log_lines()}")
        return self.box_settled()

    # ---- the program's boxes ----------------------------------------------------

    def answer_box(self, proc=None):
        """The answer box: a visible window of the program that is neither
        the counter nor a tray icon, a menu or a dialog."""
        wins = [w for w in app_windows((proc or self.proc).pid)
                if (w[3], w[4]) != COUNTER_SIZE and w[3] > 40 and w[4] < 80]
        return wins[0] if wins else None

    def counter(self, proc=None):
        wins = [w for w in app_windows((proc or self.proc).pid) if (w[3], w[4]) == COUNTER_SIZE]
        return wins[0] if wins else None

    def box_settled(self, region=None, timeout=30):
        """(box, its pixels) once two screenshots a moment apart agree: what
        the program shows once it has painted. `region` picks a part of the
        box: (dx, dy, width, height) from its top-left corner."""
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            box = self.answer_box()
            if box:
                _, x, y, w, h = box
                dx, dy, rw, rh = region or (0, 0, w, h)
                shot = (box, screenshot(x + dx, y + dy, rw, rh))
                if last and last[0] == shot[0] and last[1].tobytes() == shot[1].tobytes():
                    return shot
                last = shot
            time.sleep(0.1)
        self.fail(f"the answer box did not settle: {last and last[0]}")

    def label_ink(self, box, width):
        """The white text in the first `width` pixels of the box's text label."""
        _, x, y, w, h = box
        return ink(screenshot(x + PAD_X, y, width, h))
