"""The real program on a headless KDE Plasma desk (scripts/with-wayland-
desktop.sh --kwin: kwin_wayland --virtual, its Xwayland, the KDE portal):
the two hotkeys through the GlobalShortcuts portal, from the binding with
the configured keys to a press reported by the desktop (kglobalaccel's
invokeShortcut, the press without a keyboard) and the action it runs."""

import os
import unittest

from kelvane_e2e import FakeProvider, Sandbox, counter_window, make_config, overlay_window, run, wait_for

ACCEL = ["dbus-send", "--session", "--print-reply", "--dest=org.kde.kglobalaccel"]
# Qt's key codes, as kglobalaccel keeps them: Ctrl+Shift+Z and Ctrl+Shift+0.
CTRL_SHIFT = 0x04000000 | 0x02000000
PREFERRED = {"ask": CTRL_SHIFT | 0x5A, "multi": CTRL_SHIFT | 0x30}


def active_window():
    out = run("xdotool", "getactivewindow").stdout.strip()
    return int(out) if out.isdigit() else None


class GlobalShortcutsTest(unittest.TestCase):
    def setUp(self):
        if os.environ.get("XDG_CURRENT_DESKTOP") != "KDE":
            self.fail("run under scripts/with-wayland-desktop.sh --kwin")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)

    def press(self, shortcut):
        done = run(*ACCEL, "/component/kelvane", "org.kde.kglobalaccel.Component.invokeShortcut",
                   f"string:{shortcut}")
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_desktop_binds_the_configured_keys_and_its_presses_run_the_actions(self):
        self.setUpHolder()
        os.makedirs(self.box.data_dir, exist_ok=True)
        with open(self.box.path("config.json"), "w", encoding="utf-8") as f:
            import json
            json.dump(make_config(self.provider.url, {"zhipu": "zk-test"}), f, ensure_ascii=False)
        app = self.box.start()
        self.assertTrue(wait_for(lambda: "] global shortcuts bound through the desktop's portal\r\n"
                                 in self.box.log_text()), self.box.log_text())
        # The session's stable token names the desktop's component.
        infos = run(*ACCEL, "/component/kelvane", "org.kde.kglobalaccel.Component.allShortcutInfos").stdout
        for name, key in PREFERRED.items():
            self.assertIn(f'string "{name}"', infos)
            self.assertIn(f"int32 {key}", infos, f"{name} was not offered its configured keys")

        self.press("multi")
        self.assertTrue(wait_for(lambda: counter_window(app.pid)), "multi did not open the counter")
        self.press("multi")
        self.assertTrue(wait_for(lambda: counter_window(app.pid) is None), "multi did not close the counter")
        # "ask" captures the screen: the desktop's portal is asked for it
        # (this headless kwin gives no picture), and nothing is sent.
        self.press("ask")
        self.assertTrue(wait_for(lambda: "] grab error: " in self.box.log_text()), self.box.log_text())
        self.assertEqual(self.provider.chat_requests(), [])

        # The failure shows in the box, in the output's bottom-right corner,
        # and the X11 window that had the focus keeps it.
        box = wait_for(lambda: overlay_window(app.pid))
        self.assertTrue(box, "the failure is not shown")
        _, bx, by, bw, bh = box
        self.assertEqual((bx, by), (1280 - 1 - bw - 20, 720 - 1 - bh - 20), "the box is not in the corner")
        self.assertEqual(active_window(), self.holder_window, "the box took the focus")

    def setUpHolder(self):
        """An X11 window of another program, active, as the user's work."""
        import subprocess
        holder = subprocess.Popen(["xmessage", "-geometry", "300x100+100+100", "焦点"])
        self.addCleanup(lambda: (holder.terminate(), holder.wait()))
        found = wait_for(lambda: run("xdotool", "search", "--sync", "--class", "Xmessage").stdout.split())
        self.assertTrue(found, "xmessage did not show")
        self.holder_window = int(found[0])
        run("xdotool", "windowactivate", str(self.holder_window))
        self.assertTrue(wait_for(lambda: active_window() == self.holder_window), "xmessage is not active")


if __name__ == "__main__":
    unittest.main()
