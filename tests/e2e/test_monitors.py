"""The answer box on a desk whose monitors change while the program runs:
two monitors on Xorg's dummy driver (with-desktop.sh --xorg-dummy --left),
one of them switched off with xrandr as an undocked laptop loses it."""

import json
import re
import unittest

from kelvane_e2e import E2ETestCase, FakeProvider, make_config, overlay_window, press, run, wait_for

TRIGGER = "ctrl+shift+z"


def monitors():
    """{output name: (x, y, width, height)} of the monitors that are on."""
    found = {}
    for line in run("xrandr", "--listmonitors").stdout.splitlines()[1:]:
        m = re.search(r"(\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+)\s+(\S+)$", line)
        if m:
            w, h, x, y, name = m.groups()
            found[name] = (int(x), int(y), int(w), int(h))
    return found


def work_area():
    """The desktop without the window manager's panels (x, y, width, height)."""
    out = run("xprop", "-root", "_NET_WORKAREA").stdout
    numbers = [int(n) for n in re.findall(r"\d+", out.split("=", 1)[1])] if "=" in out else []
    return tuple(numbers[:4]) if len(numbers) >= 4 else None


def intersect(a, b):
    left, top = max(a[0], b[0]), max(a[1], b[1])
    right, bottom = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return left, top, right - left, bottom - top


class MonitorsTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)
        screens = monitors()
        self.assertEqual(len(screens), 2, screens)
        # X11 keeps the desktop's left edge at 0: xrandr moves what is left
        # of a desk to the origin. The monitor that goes is therefore the
        # one on the right, as an external monitor right of a laptop's own.
        self.stays_name = next(name for name, g in screens.items() if g[0] == 0)
        self.stays = screens.pop(self.stays_name)
        self.goes_name, self.goes = next(iter(screens.items()))
        # Every test finds both monitors on.
        self.addCleanup(self.switch_on)
        # The pointer on the monitor that stays: the screen that is asked
        # about, and the one whose corner is the box's default place.
        run("xdotool", "mousemove", str(self.stays[0] + self.stays[2] // 2),
            str(self.stays[1] + self.stays[3] // 2))

    def switch_off(self):
        run("xrandr", "--output", self.goes_name, "--off")
        self.assertTrue(wait_for(lambda: list(monitors().values()) == [self.stays]),
                        f"the second monitor is still on, or the first one moved: {monitors()}")

    def switch_on(self):
        x, y, w, h = self.goes
        run("xrandr", "--output", self.goes_name, "--mode", f"{w}x{h}", "--pos", f"{x}x{y}")
        return wait_for(lambda: monitors().get(self.goes_name) == self.goes)

    def config(self):
        return json.loads(self.box.read("config.json").decode("utf-8"))

    def ask(self, answer):
        self.provider.add_rules({"answer": answer, "times": 1})
        press(TRIGGER)
        self.assertTrue(wait_for(lambda: self.config().get("last_answer") == answer, timeout=20),
                        f"no answer {answer}")
        box = wait_for(lambda: overlay_window(self.app.pid))
        self.assertTrue(box, "the answer box is not shown")
        return box

    def test_a_box_left_on_a_monitor_switched_off_shows_the_next_answer_on_the_one_that_stays(self):
        stored = [self.goes[0] + 300, self.goes[1] + 400]
        self.start_with_config(make_config(self.provider.url, {"zhipu": "zk-test"}, overlay_pos=stored))
        _, x, y, w, h = self.ask("第一")
        self.assertEqual([x, y], stored, "the box is not at its stored place on the second monitor")

        # Hidden, so that only the program can bring it back: a window
        # manager moves mapped windows into view itself.
        press("Escape")
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid) is None), "Esc did not hide the box")
        self.switch_off()

        area = intersect(self.stays, work_area() or self.stays)
        corner = (area[0] + area[2] - 1 - 20 - w, area[1] + area[3] - 1 - 20 - h)
        self.ask("第二")
        placed = wait_for(lambda: (lambda b: b if b and b[1:3] == corner else None)(overlay_window(self.app.pid)),
                          timeout=10)
        self.assertTrue(placed, f"the box is at {overlay_window(self.app.pid)}, not at {corner} "
                                f"in the corner of the monitor that stays {self.stays}")
        self.assertEqual(self.config()["overlay_pos"], stored, "the stored place changes only by a drag")

    def test_a_stored_place_on_a_monitor_that_comes_up_later_is_used_from_then_on(self):
        stored = [self.goes[0] + 300, self.goes[1] + 400]
        self.switch_off()
        self.start_with_config(make_config(self.provider.url, {"zhipu": "zk-test"}, overlay_pos=stored))
        _, x, y, _, _ = self.ask("第一")
        self.assertNotEqual([x, y], stored, "the box is on a monitor that is off")

        press("Escape")
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid) is None), "Esc did not hide the box")
        self.assertTrue(self.switch_on(), f"the second monitor did not come back: {monitors()}")
        self.ask("第二")
        placed = wait_for(lambda: (lambda b: b if b and b[1:3] == tuple(stored) else None)(
            overlay_window(self.app.pid)), timeout=10)
        self.assertTrue(placed, f"the box is at {overlay_window(self.app.pid)}, not at its stored place {stored}")
        self.assertEqual(self.config()["overlay_pos"], stored)


if __name__ == "__main__":
    unittest.main(verbosity=2)
