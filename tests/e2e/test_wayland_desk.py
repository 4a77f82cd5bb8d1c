"""The real program on a headless sway desk (scripts/with-wayland-desktop.sh:
two outputs of known sizes and colours, Xwayland, the portals, a private
session bus), asked through the session bus as a desktop shortcut asks it.

With the Screenshot portal there, a question carries the picture of the
monitor the pointer was last seen on, cut from the desktop's picture of
every output; with no portal (--no-portal), nothing is sent and the
failure is shown and logged."""

import json
import os
import unittest

from kelvane_e2e import DeskCase, images_of, overlay_window, run, wait_for



def desk_outputs():
    """[(name, (x, y, width, height), (r, g, b))] as the desk script made them."""
    outputs = []
    for entry in os.environ.get("KELVANE_DESK_OUTPUTS", "").split():
        name, geometry, colour = entry.split(":")
        size, x, y = geometry.split("+")
        w, h = size.split("x")
        outputs.append((name, (int(x), int(y), int(w), int(h)),
                        tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))))
    return outputs


def near(pixel, colour, tolerance=12):
    return max(abs(a - b) for a, b in zip(pixel, colour)) <= tolerance  # JPEG


class WaylandDeskCase(DeskCase):
    def setUp(self):
        if not os.environ.get("WAYLAND_DISPLAY") or len(desk_outputs()) != 2:
            self.fail("run under scripts/with-wayland-desktop.sh")
        super().setUp()


class PortalCaptureTest(WaylandDeskCase):
    def test_a_question_shows_the_monitor_under_the_pointer_in_its_colours_and_size(self):
        name, (x, y, w, h), colour = desk_outputs()[0]
        run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
        self.provider.add_rules({"answer": "红色", "times": 1})
        self.start()
        self.ask()
        self.assertTrue(wait_for(lambda: self.box.config().get("last_answer") == "红色", timeout=30), self.box.log_text())
        requests = self.provider.chat_requests()
        self.assertEqual(len(requests), 1)
        image = images_of(requests[0])[0].convert("RGB")
        self.assertEqual(image.size, (w, h), f"not the picture of {name} alone")
        for point in [(0, 0), (w - 1, 0), (w // 2, h // 2), (0, h - 1), (w - 1, h - 1)]:
            self.assertTrue(near(image.getpixel(point), colour), f"{name} at {point}: {image.getpixel(point)}")
        # wlroots has no GlobalShortcuts backend (the portal refuses the
        # session): the log says what to use instead.
        self.assertIn("] global shortcuts refused by the desktop (CreateSession answered 2); bind a desktop "
                      "shortcut to the D-Bus trigger instead", self.box.log_text())
        # The desktop's saved picture does not stay behind.
        self.assertFalse(os.path.lexists("/tmp/out.png"), "the portal's file was left in /tmp")

        # The pointer moved (as Xwayland sees it) onto the second output.
        name, (x, y, w, h), colour = desk_outputs()[1]
        run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
        self.assertTrue(wait_for(lambda: run("xdotool", "getmouselocation").stdout.startswith(
            f"x:{x + w // 2} y:{y + h // 2}")), run("xdotool", "getmouselocation").stdout)
        self.provider.add_rules({"answer": "蓝色"})
        self.ask()
        self.assertTrue(wait_for(lambda: self.box.config().get("last_answer") == "蓝色", timeout=30), self.box.log_text())
        image = images_of(self.provider.chat_requests()[1])[0].convert("RGB")
        self.assertEqual(image.size, (w, h), f"not the picture of {name} alone")
        # The answer box of the first question stands in the corner of the
        # first output; this one is the second's colour all over.
        for point in [(0, 0), (w - 1, 0), (w // 2, h // 2), (0, h - 1), (w - 1, h - 1)]:
            self.assertTrue(near(image.getpixel(point), colour), f"{name} at {point}: {image.getpixel(point)}")


def focused_node(node=None):
    """The node of sway's tree that has the focus (swaymsg -t get_tree)."""
    if node is None:
        node = json.loads(run("swaymsg", "-t", "get_tree").stdout)
    if node.get("focused"):
        return node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        found = focused_node(child)
        if found:
            return found
    return None


def x11_class(node):
    return (node or {}).get("window_properties", {}).get("class")


class SmallWindowsTest(WaylandDeskCase):
    def test_the_box_stands_in_the_corner_and_the_focus_stays_where_it_was(self):
        import subprocess
        holder = subprocess.Popen(["xmessage", "-geometry", "300x100+100+100", "焦点"])
        self.addCleanup(lambda: (holder.terminate(), holder.wait()))
        self.assertTrue(wait_for(lambda: run("swaymsg", '[class="Xmessage"] focus').returncode == 0
                                 and x11_class(focused_node()) == "Xmessage"), "xmessage did not get the focus")
        _, (x, y, w, h), _ = desk_outputs()[0]
        run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
        self.provider.add_rules({"answer": "角落"})
        self.start()
        self.ask()
        self.assertTrue(wait_for(lambda: self.box.config().get("last_answer") == "角落", timeout=30), self.box.log_text())
        box = wait_for(lambda: overlay_window(self.app.pid))
        self.assertTrue(box, "the answer box is not shown")
        # The pointer stands on the first output: the box in its bottom-right
        # corner, 21 columns and 21 rows from its edges (no panel on this desk).
        wid, bx, by, bw, bh = box
        self.assertEqual((bx, by), (x + w - 1 - bw - 20, y + h - 1 - bh - 20), "the box is not in the corner")
        self.assertEqual(x11_class(focused_node()), "Xmessage", f"the focus moved: {focused_node()}")


class NoPortalTest(WaylandDeskCase):
    def test_without_the_portal_nothing_is_sent_and_the_failure_is_shown(self):
        self.provider.add_rules({"answer": "不该"})
        self.start()
        self.ask()
        line = wait_for(lambda: next((l for l in self.box.log_text().split("\r\n") if "] grab error: " in l), None))
        self.assertTrue(line, f"no capture failure logged: {self.box.log_text()}")
        self.assertIn("显示器 XWAYLAND0", line)
        self.assertIn("xdg-desktop-portal", line, "the log line does not say what to do")
        # A second call runs the same road to the same failure: by then the
        # first would have reached the provider had it been sent.
        self.ask()
        self.assertTrue(wait_for(lambda: self.box.log_text().count("] grab error: ") == 2), self.box.log_text())
        self.assertEqual(self.provider.chat_requests(), [])


if __name__ == "__main__":
    unittest.main()
