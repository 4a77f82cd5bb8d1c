"""The real program on a headless GNOME desk (scripts/with-wayland-desktop.sh
--gnome: gnome-shell with one virtual monitor, Xwayland, the GNOME portal),
asked through the session bus as a desktop shortcut asks it.

GNOME asks once whether programs may take screenshots and answers nothing
while it asks. With the permission stored (what "Allow" saves), a question
carries the monitor's picture, in the desk's colour, and the file GNOME saved for it is gone;
without it, nothing is sent and the program says it got no picture."""

import glob
import os
import unittest

from kelvane_e2e import DeskCase, images_of, overlay_window, run, wait_for

STORE = ["gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore",
         "--object-path", "/org/freedesktop/impl/portal/PermissionStore", "--method"]


def desk_monitor():
    """The desk's one monitor, ((width, height), (r, g, b)), as the desk
    script made it; None on another desk."""
    outputs = os.environ.get("KELVANE_DESK_OUTPUTS", "").split()
    if len(outputs) != 1:
        return None
    _, geometry, colour = outputs[0].split(":")
    size = tuple(int(v) for v in geometry.split("+")[0].split("x"))
    return size, tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


def near(pixel, colour, tolerance=12):
    return max(abs(a - b) for a, b in zip(pixel, colour)) <= tolerance  # JPEG


def pictures_left():
    """Picture files in the home folder, where GNOME saves a screenshot."""
    home = os.environ["HOME"]
    return sorted(p for p in glob.glob(os.path.join(home, "**", "*.png"), recursive=True))


class GnomeDeskCase(DeskCase):
    def setUp(self):
        if os.environ.get("XDG_CURRENT_DESKTOP") != "GNOME" or not desk_monitor():
            self.fail("run under scripts/with-wayland-desktop.sh --gnome")
        super().setUp()


class AllowedTest(GnomeDeskCase):
    def test_a_question_carries_the_monitor_and_leaves_no_file(self):
        # What GNOME's "Allow" stores, for programs outside a sandbox.
        stored = run(*STORE, "org.freedesktop.impl.portal.PermissionStore.SetPermission",
                     "screenshot", "true", "screenshot", "", '["yes"]')
        self.assertEqual(stored.returncode, 0, stored.stderr)
        self.provider.add_rules({"answer": "屏幕"})
        self.start()
        self.ask()
        self.assertTrue(wait_for(lambda: self.box.config().get("last_answer") == "屏幕", timeout=40),
                        self.box.log_text())
        requests = self.provider.chat_requests()
        self.assertEqual(len(requests), 1)
        image = images_of(requests[0])[0].convert("RGB")
        (w, h), colour = desk_monitor()
        self.assertEqual(image.size, (w, h), "not the picture of the monitor")
        # The shell starts in its overview: the background, in the desk's
        # colour, framed in the middle under the top bar.
        for point in [(w // 2, h // 2), (w // 3, h // 3), (2 * w // 3, 2 * h // 3)]:
            self.assertTrue(near(image.getpixel(point), colour), f"at {point}: {image.getpixel(point)}")
        self.assertEqual(pictures_left(), [], "GNOME's screenshot file was left behind")
        # The answer box in the monitor's bottom-right corner, 21 columns and
        # 21 rows from its edges (GNOME's top bar is at the top).
        box = wait_for(lambda: overlay_window(self.app.pid))
        self.assertTrue(box, "the answer box is not shown")
        _, bx, by, bw, bh = box
        self.assertEqual((bx, by), (w - 1 - bw - 20, h - 1 - bh - 20), "the box is not in the corner")


class NotAllowedTest(GnomeDeskCase):
    def test_without_the_permission_nothing_is_sent_and_the_failure_is_shown(self):
        self.provider.add_rules({"answer": "不该"})
        self.start()
        # GNOME shows its question and never answers: the program's own
        # wait (15 s) ends it, and the call returns when the key's work is
        # done.
        self.ask(timeout=40)
        line = wait_for(lambda: next((l for l in self.box.log_text().split("\r\n") if "] grab error: " in l), None),
                        timeout=60)
        self.assertTrue(line, f"no capture failure logged: {self.box.log_text()}")
        self.assertIn("] grab error: 桌面在 15 秒内没有给出截图：若桌面在问是否允许截图，请选择允许后再试", line)
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid)), "the failure is not shown")
        self.assertEqual(self.provider.chat_requests(), [])
        self.assertEqual(pictures_left(), [])


if __name__ == "__main__":
    unittest.main()
