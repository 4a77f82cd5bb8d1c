"""Start-up, tray, smoke run and the single-instance guard of the real program."""

import json
import os
import re
import stat
import subprocess
import time
import unittest

from kelvane_e2e import (E2ETestCase, Sandbox, counter_window, press, run, tray_icons, wait_for, window_pid,
                         windows_named)

STARTED_LINE = re.compile(rb"^\[\d\d:\d\d:\d\d\] started\r\n$")
ALREADY_RUNNING_TITLE = "^Kelvane$"
MULTI = "ctrl+shift+0"


def last_look_before_started(box, proc, timeout=60.0):
    """Watches debug.log for the "started" line and returns the time of the
    last look that did not find it yet: the line, and the smoke timer the
    program starts after it, came later. None when no line came."""
    unseen = time.monotonic()
    end = unseen + timeout
    while proc.poll() is None and time.monotonic() < end:
        looked = time.monotonic()
        try:
            if b"started" in box.read("debug.log"):
                return unseen
        except FileNotFoundError:
            pass
        unseen = looked
        # Short, so the time returned is close to the line's.
        time.sleep(0.005)
    return None


class StartupTest(E2ETestCase):
    def test_smoke_run_shows_the_tray_writes_its_files_and_ends_after_six_seconds(self):
        proc = self.box.start(KELVANE_SMOKE="1")
        before_started = last_look_before_started(self.box, proc)
        self.assertIsNotNone(before_started, "no started line")
        self.assertTrue(wait_for(lambda: tray_icons(proc.pid)), "no tray icon")
        self.assertEqual(proc.wait(timeout=60), 0)
        # Never sooner than six seconds after the line; later only as much as
        # a busy machine delays the end of a process.
        ran = time.monotonic() - before_started
        self.assertGreaterEqual(ran, 6.0)
        self.assertLess(ran, 20.0)

        self.assertRegex(self.box.read("debug.log"), STARTED_LINE)
        config = json.loads(self.box.read("config.json").decode("utf-8"))
        self.assertEqual(config["preset_rev"], 8)
        for name in ("config.json", "debug.log"):
            mode = stat.S_IMODE(os.stat(self.box.path(name)).st_mode)
            self.assertEqual(mode, 0o600, name)

    def test_empty_smoke_variable_keeps_the_program_running(self):
        proc = self.box.start(KELVANE_SMOKE="")
        before_started = last_look_before_started(self.box, proc)
        self.assertIsNotNone(before_started, "no started line")
        self.assertTrue(wait_for(lambda: tray_icons(proc.pid)))
        # Past the moment a smoke run would have ended, the event loop still
        # handles a hotkey (the counter opens): a smoke timer would have
        # fired first.
        with self.assertRaises(subprocess.TimeoutExpired):
            proc.wait(timeout=max(0.0, before_started + 7.0 - time.monotonic()))
        press(MULTI)
        self.assertTrue(wait_for(lambda: counter_window(proc.pid)), "the program did not handle the hotkey")
        self.assertIsNone(proc.poll())

    def test_keys_from_keys_txt_end_up_sealed_in_config_json(self):
        zhipu, deepseek = "abc123.zhipu-test-key", "sk-deepseek-test-key"
        self.box.write_keys_txt(f"{zhipu}\r\n  {deepseek}  \r\n请填写豆包密钥\r\n\r\n", "gbk")
        proc = self.box.start(KELVANE_SMOKE="1")
        self.assertEqual(proc.wait(timeout=60), 0)
        text = self.box.read("config.json").decode("utf-8")
        self.assertNotIn(zhipu, text)
        self.assertNotIn(deepseek, text)
        keys = json.loads(text)["keys"]
        self.assertEqual(list(keys), ["zhipu", "deepseek", "doubao", "dashscope", "kimi"])
        self.assertTrue(keys["zhipu"].startswith("kelvane:sodium:v1:"))
        self.assertTrue(keys["deepseek"].startswith("kelvane:sodium:v1:"))
        self.assertEqual([keys[k] for k in ("doubao", "dashscope", "kimi")], ["", "", ""])

    def test_a_second_start_shows_the_box_and_leaves_the_first_running(self):
        first = self.box.start()
        self.assertTrue(wait_for(lambda: tray_icons(first.pid)))

        second = self.box.start()
        boxes = wait_for(lambda: [w for w in windows_named(ALREADY_RUNNING_TITLE)
                                  if window_pid(w) == second.pid])
        self.assertTrue(boxes, "no already-running box")
        self.assertIsNone(second.poll(), "the second instance must wait for the box")
        self.assertEqual(tray_icons(second.pid), [], "the second instance has no tray icon")
        self.assertEqual(self.box.read("debug.log").count(b"started"), 1)

        run("xdotool", "windowactivate", "--sync", str(boxes[0]))
        run("xdotool", "key", "--window", str(boxes[0]), "Return")
        self.assertEqual(second.wait(timeout=30), 0)
        self.assertIsNone(first.poll(), "the first instance keeps running")
        self.assertTrue(tray_icons(first.pid))

    def test_a_wayland_session_is_named_in_the_log_before_started(self):
        note = (": the hotkeys work only while an X11 window has the focus (a desktop shortcut can "
                "call org.kelvane.Kelvane Ask and Multi on the session bus instead), and captures "
                "need the desktop's Screenshot portal")
        cases = [
            # (XDG_SESSION_TYPE, WAYLAND_DISPLAY, what the line names, or None for no line)
            ("wayland", "", "XDG_SESSION_TYPE=wayland"),
            ("x11", "wayland-0", "WAYLAND_DISPLAY set"),
            ("wayland", "wayland-1", "XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY set"),
            ("x11", "", None),
            ("", "", None),
        ]
        for session_type, wayland_display, seen in cases:
            with self.subTest(XDG_SESSION_TYPE=session_type, WAYLAND_DISPLAY=wayland_display):
                box = Sandbox()
                self.addCleanup(box.close)
                box.start(XDG_SESSION_TYPE=session_type, WAYLAND_DISPLAY=wayland_display)
                self.assertTrue(wait_for(lambda: os.path.exists(box.path("debug.log"))
                                         and b"started" in box.read("debug.log"), timeout=30),
                                "the program did not start")
                lines = [re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", line)
                         for line in box.read("debug.log").decode("utf-8").split("\r\n")[:-1]]
                expected = ["started"] if seen is None else [f"wayland session ({seen}){note}", "started"]
                self.assertEqual(lines, expected)
                box.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
