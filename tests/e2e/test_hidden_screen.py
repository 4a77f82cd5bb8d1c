"""Captures that cannot show the screen, as on a Wayland session through
Xwayland: a monitor named as Xwayland names its own (xrandr --setmonitor on
Xorg's dummy driver, which Xvfb cannot), and a frame of zero bytes only (a
black monitor with no window on it). Each press fails with its reason shown
and logged and sends nothing; the next press on a readable screen asks."""

import unittest

from kelvane_e2e import E2ETestCase, FakeProvider, images_of, make_config, overlay_window, press, run, wait_for
from test_monitors import monitors

TRIGGER = "ctrl+shift+z"


def monitor_list():
    return run("xrandr", "--listmonitors").stdout


class HiddenScreenTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)
        self.provider.add_rules({"answer": "看得见"})
        screens = monitors()
        self.assertEqual(len(screens), 2, screens)
        # The primary monitor: the tray panel sits on the other one.
        self.primary_name = "DUMMY0"
        self.primary = screens[self.primary_name]
        self.start_with_config(make_config(self.provider.url, {"zhipu": "zk-test"}))

    def point_at(self, geometry):
        run("xdotool", "mousemove", str(geometry[0] + geometry[2] // 2), str(geometry[1] + geometry[3] // 2))

    def assert_refused_then_asked(self, cause, make_readable, geometry):
        press(TRIGGER)
        line = wait_for(lambda: next((l for l in self.box.log_text().split("\r\n") if "] grab error: " in l), None))
        self.assertTrue(line, f"no capture failure logged: {self.box.log_text()}")
        self.assertIn(cause, line)
        self.assertIn("或登录 X11（Xorg）会话", line, "the log line does not say what to do")
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid)), "the failure is not shown")
        # The same road asked again on a screen it can read: that request
        # is the first the provider sees.
        make_readable()
        press(TRIGGER)
        self.assertTrue(wait_for(lambda: self.provider.chat_requests(), timeout=20), self.box.log_text())
        requests = self.provider.chat_requests()
        self.assertEqual(len(requests), 1, "the unreadable capture was sent")
        # That monitor's picture, at the size sent (its longer edge 1600).
        self.assertEqual(images_of(requests[0])[0].size, (1600, round(1600 * geometry[3] / geometry[2])))

    def test_a_monitor_of_xwayland_is_not_captured(self):
        run("xsetroot", "-solid", "#336699")
        self.point_at(self.primary)
        self.assertEqual(run("xrandr", "--setmonitor", "XWAYLAND0", "auto", self.primary_name).returncode, 0)
        self.assertTrue(wait_for(lambda: " XWAYLAND0 " in monitor_list()), monitor_list())

        def back_to_dummy():
            run("xrandr", "--delmonitor", "XWAYLAND0")
            self.assertTrue(wait_for(lambda: " XWAYLAND0 " not in monitor_list()), monitor_list())
        self.assert_refused_then_asked("显示器 XWAYLAND0", back_to_dummy, self.primary)

    def test_a_frame_of_zero_bytes_is_not_sent(self):
        # The monitor without the tray panel, black: nothing of it is drawn.
        run("xsetroot", "-solid", "#000000")
        self.point_at(self.primary)
        self.assert_refused_then_asked("全为零", lambda: run("xsetroot", "-solid", "#336699"), self.primary)


if __name__ == "__main__":
    unittest.main()
