"""The real program under pressure: a burst of trigger presses while a
question is in flight sends nothing more, keeps the program alive and its
event loop running, and the next question is answered as usual."""

import json
import os
import unittest

from kelvane_e2e import (E2ETestCase, FakeProvider, make_config, overlay_window, press, run,
                         tray_icons, wait_for)

TRIGGER = "ctrl+shift+z"
PRESSES = 1000


class BurstTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)
        run("xdotool", "mousemove", "300", "300")

    def start(self):
        config = make_config(self.provider.url, {"zhipu": "zk-burst.0123456789"})
        return self.start_with_config(config)

    def last_answer(self):
        return json.loads(self.box.read("config.json").decode("utf-8")).get("last_answer")

    def test_a_thousand_presses_during_a_request_leave_exactly_one_request(self):
        # The answer is held until the test releases it, after the burst.
        self.provider.add_rules({"answer": "一题一答", "gather": 2, "times": 1},
                                {"path": "/release", "gather": 2, "times": 1})
        self.start()
        press(TRIGGER)
        self.assertTrue(wait_for(lambda: len(self.provider.chat_requests()) == 1))

        burst = run("xdotool", "key", "--delay", "0", "--repeat", str(PRESSES), TRIGGER, timeout=120)
        self.assertEqual(burst.returncode, 0, burst.stderr)
        # Esc is held while the box shows the busy text, and stays held
        # through the burst. It comes after the burst in the X server's
        # queue, so once the box is hidden the program has handled every
        # press, with its event loop running. One press only: an Esc lost to
        # a gap in the grab must fail this test.
        press("Escape")
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid) is None, timeout=120),
                        "the program did not get through the burst, or the Esc was lost")
        self.assertIsNone(self.app.poll(), "the program died in the burst")
        self.assertEqual(self.last_answer(), "")
        self.assertEqual(len(self.provider.chat_requests()), 1)

        self.provider.send_request("/release")
        self.assertTrue(wait_for(lambda: self.last_answer() == "一题一答"))
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid)), "the answer is shown")
        self.assertEqual(len(self.provider.chat_requests()), 1)

        # Idle again: the next press is a new question.
        self.provider.add_rules({"answer": "下一题"})
        press(TRIGGER)
        self.assertTrue(wait_for(lambda: self.last_answer() == "下一题"))
        self.assertEqual(len(self.provider.chat_requests()), 2)
        self.assertIsNone(self.app.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
