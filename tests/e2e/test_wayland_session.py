"""The program started as a Wayland session starts it (XDG_SESSION_TYPE,
WAYLAND_DISPLAY, and QT_QPA_PLATFORM as desktops set it for every program),
here on an X11 desk: it stays on X11, with its tray icon and its hotkeys."""

import unittest

from kelvane_e2e import CTRL, SHIFT, E2ETestCase, FakeProvider, key_taken, make_config, wait_for

WAYLAND_SESSION = {
    "XDG_SESSION_TYPE": "wayland",
    "WAYLAND_DISPLAY": "wayland-kelvane-test",  # no compositor answers there
    "QT_QPA_PLATFORM": "wayland",
}


class WaylandSessionTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)

    def test_the_toolkit_stays_on_x11_and_the_hotkeys_are_taken(self):
        self.start_with_config(make_config(self.provider.url, {"zhipu": "zk-test"}), **WAYLAND_SESSION)
        self.assertTrue(wait_for(lambda: "] started\r\n" in self.box.log_text()), self.box.log_text())
        self.assertTrue(wait_for(lambda: key_taken("z", CTRL | SHIFT)), "the trigger key is not grabbed")
        self.assertTrue(key_taken("0", CTRL | SHIFT), "the multi-shot key is not grabbed")
        self.assertIn("] wayland session (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY set)", self.box.log_text())


if __name__ == "__main__":
    unittest.main()
