"""The hotkeys' two actions called through the session bus, with the very
command lines the README gives for a desktop's own shortcut settings
(gdbus call, dbus-send), on a private session bus."""

import unittest

from kelvane_e2e import (TRIGGER_PATH, TRIGGER_SERVICE, E2ETestCase, FakeProvider, SessionBus, counter_window,
                         images_of, make_config, run, wait_for)

GDBUS_ASK = ["gdbus", "call", "--session", "--dest", TRIGGER_SERVICE, "--object-path", TRIGGER_PATH,
             "--method", f"{TRIGGER_SERVICE}.Ask"]
DBUS_SEND_MULTI = ["dbus-send", "--session", "--type=method_call", f"--dest={TRIGGER_SERVICE}", TRIGGER_PATH,
                   f"{TRIGGER_SERVICE}.Multi"]


class DBusTriggerTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)
        run("xsetroot", "-solid", "#336699")
        run("xdotool", "mousemove", "300", "300")

    def start(self):
        self.start_with_config(make_config(self.provider.url, {"zhipu": "zk-test"}), **self.bus.env)
        self.assertTrue(wait_for(lambda: self.bus.has_owner(TRIGGER_SERVICE)),
                        f"the trigger is not on the bus: {self.box.log_text()}")

    def call(self, command):
        done = self.bus.run(*command)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_ask_asks_about_the_screen_as_the_trigger_key_does(self):
        self.provider.add_rules({"answer": "总线"})
        self.start()
        self.call(GDBUS_ASK)
        self.assertTrue(wait_for(lambda: self.box.config().get("last_answer") == "总线"), self.box.log_text())
        requests = self.provider.chat_requests()
        self.assertEqual(len(requests), 1)
        image = images_of(requests[0])[0]
        self.assertEqual(image.size, (1600, 900))
        pixel = image.convert("RGB").getpixel((800, 450))
        self.assertLessEqual(max(abs(a - b) for a, b in zip(pixel, (0x33, 0x66, 0x99))), 8, pixel)  # JPEG

    def test_multi_opens_and_closes_a_series_as_the_multi_key_does(self):
        self.provider.add_rules({"answer": "一张"})
        self.start()
        self.call(DBUS_SEND_MULTI)
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid)), "the counter did not open")
        self.call(GDBUS_ASK)  # a shot of the series, not a question
        self.call(GDBUS_ASK)
        self.call(DBUS_SEND_MULTI)  # closes the series, dropping its shots
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid) is None), "the counter did not close")
        # The next Ask is a question of its own, with its one picture: the
        # dropped shots never went out.
        self.call(GDBUS_ASK)
        self.assertTrue(wait_for(lambda: self.box.config().get("last_answer") == "一张"), self.box.log_text())
        requests = self.provider.chat_requests()
        self.assertEqual(len(requests), 1)
        self.assertEqual(len(images_of(requests[0])), 1)


if __name__ == "__main__":
    unittest.main()
