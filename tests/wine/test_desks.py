"""kelvane.exe under Wine on desks that change under it: a config.json that
another program holds, a monitor switched off. (A read-only config.json
cannot be shown here: Wine 8.0 renames over read-only files, where Windows
refuses; the platform tests cover the save that gives up at once.)

Each class needs a desktop of its own; name it on the command line:
  HeldConfig   a 1280x800 screen
  GoneMonitor  Xorg's dummy driver, 1920x1080 primary and 1280x1024 on its
               left (with-desktop.sh --xorg-dummy --left 1280x1024)"""

import ctypes
import os
import re
import shutil
import tempfile
import unittest

from wine_case import KelvaneUnderWine, require_zip
from desktop import docked_windows, open_settings, settings_button, click, window_of, SETTINGS_TITLE
from kelvane_e2e import FakeProvider, app_windows, press, run, wait_for

HOLDER = os.environ.get("KELVANE_HOLD_FILE", "")
UNREADABLE_LINE = "] config.json cannot be read; this run uses the defaults and leaves the file as it is"
IN_OPEN = 0x20


def windows_path(path):
    """The Windows name of a Unix path: Wine's drive Z: is the root."""
    return "Z:" + path.replace("/", "\\")


class OpenWatch:
    """Counts the opens of one file by any process. Under Wine every open
    reaches the file system, also one that is then refused because another
    process holds the file without sharing it."""

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "cannot watch " + path)
        self.count = 0

    def opens(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.count
            at = 0
            while at + 16 <= len(data):
                mask = int.from_bytes(data[at + 4:at + 8], "little")
                length = int.from_bytes(data[at + 12:at + 16], "little")
                self.count += bool(mask & IN_OPEN)
                at += 16 + length

    def close(self):
        os.close(self.fd)


class HeldConfig(KelvaneUnderWine):
    """config.json held by another program at start."""

    def setUp(self):
        super().setUp()
        self.assertTrue(HOLDER and os.path.isfile(HOLDER), "KELVANE_HOLD_FILE must name hold_file.exe")
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)
        self.path = os.path.join(self.data_dir, "config.json")

    def hold(self, after_release_ms):
        """Starts a program that holds config.json without sharing it and
        returns once it does; it lets go `after_release_ms` after release()."""
        folder = tempfile.mkdtemp(prefix="kelvane-hold-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.marker = os.path.join(folder, "held")
        self.holder = self.start(HOLDER, windows_path(self.path), windows_path(self.marker), str(after_release_ms))
        self.addCleanup(self.release)
        self.assertTrue(wait_for(lambda: os.path.exists(self.marker) or self.holder.poll() is not None,
                                 timeout=60) and os.path.exists(self.marker),
                        f"the holder did not take config.json (status {self.holder.poll()})")

    def release(self):
        if os.path.exists(self.marker):
            os.remove(self.marker)

    def write_user_config(self, **members):
        self.write_config(self.config_for(self.provider.url, {"zhipu": "zk-held"}, **members))
        return self.data("config.json")

    def wait_for_icon(self, before):
        icon = wait_for(lambda: [w for w in docked_windows() if w not in before], timeout=60)
        self.assertTrue(icon, "no tray icon docked")
        return icon[-1]

    def test_a_config_held_for_a_moment_at_start_is_read_once_the_holder_lets_go(self):
        self.provider.add_rules({"answer": "读到了"})
        original = self.write_user_config()
        self.open_notepad()
        self.hold(after_release_ms=300)
        # From here on every open of config.json is the program's.
        watch = OpenWatch(self.path)
        self.addCleanup(watch.close)
        before = set(docked_windows())
        self.proc = self.start(self.exe)
        self.assertTrue(wait_for(lambda: watch.opens() >= 1, timeout=60), "the program never opened config.json")
        self.release()  # the holder lets go 300 ms from now
        self.wait_for_icon(before)
        self.assertEqual(self.holder.wait(30), 0)
        self.assertGreaterEqual(watch.opens(), 2, "config.json was read only once: it was not held at that read")
        self.assertEqual(self.data("config.json"), original, "config.json was written over at start")

        self.ask(self.provider, "读到了", first=True)
        request = self.provider.chat_requests()[0]
        self.assertEqual(request["path"], "/zhipu/chat/completions", "the question did not go to the user's provider")
        self.assertIn(["Authorization", "Bearer zk-held"], request["headers"])
        self.assertNotIn(UNREADABLE_LINE, "\n".join(self.log_lines()))

    def test_a_config_held_through_the_start_is_never_written_over_in_that_run(self):
        original = self.write_user_config(last_answer="旧答案")
        self.hold(after_release_ms=0)
        before = set(docked_windows())
        self.proc = self.start(self.exe)
        self.wait_for_log(re.escape(UNREADABLE_LINE))
        icon = self.wait_for_icon(before)
        # The holder goes: from now on a save could replace the file.
        self.release()
        self.assertEqual(self.holder.wait(30), 0)

        # The settings dialog accepted saves the whole record; the tray menu
        # answers again only once that save is behind the program.
        dialog = open_settings(self.proc.pid, icon)
        click(*settings_button(dialog, "保存"))
        self.assertTrue(wait_for(lambda: not window_of(self.proc.pid, SETTINGS_TITLE), timeout=30),
                        "saving did not close the dialog")
        shown = {w[0] for w in app_windows(self.proc.pid)}
        run("xdotool", "mousemove", "--window", str(icon), "4", "4", "click", "1")
        self.assertTrue(wait_for(lambda: [w for w in app_windows(self.proc.pid)
                                          if w[0] not in shown and w[3] > 40 and w[4] >= 40], timeout=30),
                        "the tray menu did not open after the save")
        press("Escape")

        self.assertTrue(self.data("config.json") == original, "config.json was written over")
        self.assertEqual(sorted(os.listdir(self.data_dir)), ["config.json", "debug.log"])
        logged = [line for line in self.log_lines() if UNREADABLE_LINE in line]
        self.assertEqual(len(logged), 1, self.log_lines())


class GoneMonitor(KelvaneUnderWine):
    """Xorg's dummy driver with two outputs: the primary 1920 x 1080 and a
    1280 x 1024 monitor on its left, which Windows places at -1280, 0. In X
    coordinates the left monitor starts at 0 and the primary at 1280; once
    the left one is off, the primary starts at 0.

    Under Wine 8.0 a program that is running does not learn of a monitor
    switched off with xrandr (its next answer was shown nowhere on the
    desktop), so here the program meets the new desk at its next start, as
    after an undocking over night."""

    notepad_at = (1280, 0)

    def test_a_box_stored_on_a_monitor_switched_off_shows_the_next_answer_on_the_primary(self):
        monitors = run("xrandr", "--listmonitors").stdout
        left = re.search(r"1280/\d+x1024/\d+\+0\+0\s+(\S+)", monitors)
        self.assertTrue(left, monitors)
        run("xdotool", "mousemove", str(1280 + 960), "540")
        stored = [-1000, 300]  # on the left monitor, in Windows' coordinates
        provider, self.proc, _ = self.start_asking({"answer": "左边", "times": 1}, overlay_pos=stored)
        (_, x, y, w, h), _ = self.ask(provider, "左边", first=True)
        self.assertEqual((x, y), (1280 + stored[0], stored[1]), "the box is not at its stored place")

        self.assertEqual(self.wine.end_session(), [], "Wine did not end cleanly")
        run("xrandr", "--output", left.group(1), "--off")
        self.assertTrue(wait_for(lambda: run("xrandr", "--listmonitors").stdout.startswith("Monitors: 1")),
                        "the left monitor is still on")

        provider.add_rules({"answer": "右边"})
        run("xdotool", "mousemove", "960", "540")
        self.notepad_at = (0, 0)
        self.open_notepad()
        self.proc, _ = self.start_program_and_wait_for_its_icon()
        self.ask(provider, "右边", first=True)
        corner = (1920 - 21 - w, 1080 - 21 - h)
        placed = wait_for(lambda: (lambda b: b if b and b[1:3] == corner else None)(self.answer_box()), timeout=10)
        self.assertTrue(placed, f"the box is at {self.answer_box()}, not in the primary monitor's corner {corner}")
        self.assertEqual(self.config()["overlay_pos"], stored, "the stored place changes only by a drag")


if __name__ == "__main__":
    require_zip()
    unittest.main(verbosity=2)
