"""The whole answer flow of the real program: hotkeys pressed with xdotool,
the screen captured, questions sent to the fake provider, answers shown and
kept, Esc and backquote held only while needed."""

import json
import re
import unittest

from kelvane_e2e import (open_tray_menu, CTRL, SHIFT, E2ETestCase, FakeProvider, counter_window, images_of,
                         key_taken, make_config, overlay_window, press, run, tray_icons,
                         wait_for)

DIRECT_PROMPT = "你是答题助手，根据图片内容作答。直接输出答案本身，不要任何思考过程、分析、解释或前缀。"
TRIGGER = "ctrl+shift+z"
MULTI = "ctrl+shift+0"


class AnswerFlowTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)
        run("xsetroot", "-solid", "#336699")
        run("xdotool", "mousemove", "300", "300")

    def start(self, keys=None, env=None, **members):
        return self.start_with_config(make_config(self.provider.url, keys or {"zhipu": "zk-test"}, **members),
                                      **(env or {}))

    def config(self):
        return json.loads(self.box.read("config.json").decode("utf-8"))

    def log_lines(self):
        try:
            return self.box.read("debug.log").decode("utf-8").split("\r\n")
        except FileNotFoundError:
            return []

    def wait_answer(self, text):
        return wait_for(lambda: self.config().get("last_answer") == text)

    # -------------------------------------------------------------------------

    def test_single_shot_is_answered_normalised_stored_and_recalled(self):
        self.provider.add_rules({"answer": "A\n\n B\t C "})
        self.start()
        self.assertFalse(key_taken("`"), "backquote must stay free before the first answer")
        press(TRIGGER)
        self.assertTrue(self.wait_answer("A B C"), self.log_lines())

        requests = self.provider.chat_requests()
        self.assertEqual(len(requests), 1)
        body = json.loads(requests[0]["body"])
        self.assertEqual(requests[0]["path"], "/zhipu/chat/completions")
        self.assertEqual(body["model"], "glm-5.3-flash")
        self.assertEqual(body["messages"][0]["content"][0], {"type": "text", "text": DIRECT_PROMPT})
        images = images_of(requests[0])
        self.assertEqual([im.size for im in images], [(1600, 900)])
        self.assertIn(("Authorization", "Bearer zk-test"), [tuple(h) for h in requests[0]["headers"]])

        # The answer box is up: Esc is taken and backquote is free.
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid)))
        self.assertTrue(key_taken("esc"))
        self.assertFalse(key_taken("`"))
        press("Escape")
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid) is None))
        self.assertTrue(wait_for(lambda: key_taken("`")), "backquote is taken once an answer exists")
        self.assertFalse(key_taken("esc"))
        press("grave")
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid)), "backquote shows the answer again")
        self.assertEqual(len(self.provider.chat_requests()), 1, "recall sends nothing")

    def test_trigger_during_a_request_sends_no_second_request(self):
        # The first answer is held until the test releases it.
        self.provider.add_rules({"answer": "slow", "gather": 2, "times": 1},
                                {"path": "/release", "gather": 2}, {"answer": "slow"})
        self.start()
        press(TRIGGER)
        self.assertTrue(wait_for(lambda: len(self.provider.requests()) == 1))
        # Esc, taken while the busy box shows, comes after the presses: once
        # the box is hidden, the program has handled them all while busy.
        press(TRIGGER, MULTI, TRIGGER, "Escape")
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid) is None))
        self.provider.send_request("/release")
        self.assertTrue(self.wait_answer("slow"))
        # Ready again: the next press asks, so one more request means the
        # refused presses asked nothing.
        press(TRIGGER)
        self.assertTrue(wait_for(lambda: len(self.provider.chat_requests()) == 2))
        self.assertTrue(self.wait_answer("slow"))
        self.assertEqual(len(self.provider.chat_requests()), 2)
        self.assertIsNone(counter_window(self.app.pid), "the multi key is refused while busy")

    def test_three_shots_go_as_one_request_in_capture_order(self):
        self.provider.add_rules({"answer": "三张"})
        self.start()
        press(MULTI)
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid)))
        self.assertTrue(key_taken("esc"), "Esc is taken while the counter shows")
        colours = ["#ff0000", "#00ff00", "#0000ff"]
        # The counter sits at the bottom-right corner: right − 98, bottom − 78 of
        # the available area (openbox leaves the whole 1920 × 1080 screen), and
        # every shot puts it back there: moved away first, its return tells
        # that the shot was taken.
        corner = (1919 - 98, 1079 - 78)
        for colour in colours:
            run("xsetroot", "-solid", colour)
            run("xdotool", "windowmove", str(counter_window(self.app.pid)[0]), "100", "100")
            self.assertTrue(wait_for(lambda: counter_window(self.app.pid)[1:3] == (100, 100)))
            press(TRIGGER)
            self.assertTrue(wait_for(lambda: counter_window(self.app.pid)[1:3] == corner),
                            counter_window(self.app.pid))
        win = counter_window(self.app.pid)
        self.assertEqual(self.provider.chat_requests(), [], "nothing is sent before ✓")
        self.click_confirm(win)
        self.assertTrue(self.wait_answer("三张"))
        requests = self.provider.chat_requests()
        self.assertEqual(len(requests), 1)
        images = images_of(requests[0])
        self.assertEqual(len(images), 3)
        for image, colour in zip(images, colours):
            r, g, b = image.convert("RGB").getpixel((800, 20))
            expected = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
            self.assertTrue(all(abs(a - e) < 40 for a, e in zip((r, g, b), expected)),
                            f"{(r, g, b)} is not {colour}")

    def click_confirm(self, win):
        wid, x, y, w, h = win
        # "✓" is the button at the right of the counter.
        run("xdotool", "mousemove", str(x + w - 18), str(y + h // 2), "click", "1")

    def test_multi_key_again_or_an_empty_confirm_sends_nothing(self):
        self.start()
        press(MULTI)
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid)))
        for _ in range(2):
            win = counter_window(self.app.pid)
            run("xdotool", "windowmove", str(win[0]), "100", "100")
            self.assertTrue(wait_for(lambda: counter_window(self.app.pid)[1:3] == (100, 100)))
            press(TRIGGER)
            self.assertTrue(wait_for(lambda: counter_window(self.app.pid)[1:3] == win[1:3]))
        press(MULTI)
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid) is None))
        self.assertFalse(key_taken("esc"), "Esc is released with the counter")

        press(MULTI)
        win = wait_for(lambda: counter_window(self.app.pid))
        self.click_confirm(win)
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid) is None))
        self.assertFalse(key_taken("esc"))
        # A question now is the first request: the confirm sent nothing.
        self.provider.add_rules({"answer": "第一个"})
        press(TRIGGER)
        self.assertTrue(self.wait_answer("第一个"))
        self.assertEqual(len(self.provider.chat_requests()), 1)

    def test_esc_closes_the_counter_before_the_overlay(self):
        self.provider.add_rules({"answer": "先答"})
        self.start()
        press(TRIGGER)
        self.assertTrue(self.wait_answer("先答"))
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid)))
        press(MULTI)
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid)))
        press("Escape")
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid) is None))
        self.assertIsNotNone(overlay_window(self.app.pid), "the first Esc leaves the overlay")
        press("Escape")
        self.assertTrue(wait_for(lambda: overlay_window(self.app.pid) is None))

    def test_a_failed_request_is_logged_whole(self):
        long_body = "错" * 300
        self.provider.add_rules({"status": 500, "body": long_body})
        self.start()
        press(TRIGGER)
        line = wait_for(lambda: [l for l in self.log_lines() if "api failed: " in l])
        self.assertTrue(line, self.log_lines())
        self.assertRegex(line[0], r"^\[\d\d:\d\d:\d\d\] api failed: 全部供应商均失败：")
        self.assertIn("智谱·5.3Flash:HTTP 500: " + "错" * 100, line[0])
        self.assertEqual(self.config()["last_answer"], "")

    def test_each_service_refusing_in_its_own_way_gives_way_to_the_next(self):
        # Every provider answers as its service does: Zhipu runs out of its
        # token budget while thinking, DashScope refuses a key of another
        # region, DeepSeek and Ark an empty balance; Kimi answers.
        self.provider.add_personas(zhipu={"thinking_tokens": 5000}, qwen={"fault": "other_region_key"},
                                   deepseek={"fault": "no_balance"}, doubao={"fault": "no_balance"},
                                   kimi={"answer": "C"})
        self.start(keys={slot: f"sk-{slot}-e2e-0001" for slot in ("zhipu", "deepseek", "doubao", "dashscope", "kimi")})
        press(TRIGGER)
        self.assertTrue(self.wait_answer("C"), (self.config().get("last_answer", "")[:40], self.log_lines()))

        requests = self.provider.chat_requests()
        self.assertEqual([r["path"].split("/")[1] for r in requests], ["zhipu", "qwen", "deepseek", "doubao", "kimi"])
        bodies = [json.loads(r["body"]) for r in requests]
        self.assertEqual([b["model"] for b in bodies], ["glm-5.3-flash", "qwen3.8-max", "deepseek-v4-flash-vision-exp",
                                                        "doubao-seed-1-6-vision-250815", "kimi-k3"])
        self.assertEqual(bodies[4]["temperature"], 1)
        self.assertEqual(list(bodies[4])[:4], ["model", "messages", "temperature", "max_tokens"])

    def test_a_bad_trigger_hotkey_is_logged_and_the_multi_key_still_works(self):
        self.start(hotkey="ctrl+pgup")
        self.assertTrue(wait_for(lambda: any(
            l.endswith("] trigger hotkey register failed: ctrl+pgup") for l in self.log_lines())))
        self.assertFalse(key_taken("z", CTRL | SHIFT))
        press(MULTI)
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid)))

    def test_dragging_the_overlay_saves_its_position(self):
        self.provider.add_rules({"answer": "拖"})
        self.start()
        press(TRIGGER)
        self.assertTrue(self.wait_answer("拖"))
        wid, x, y, w, h = wait_for(lambda: overlay_window(self.app.pid))
        run("xdotool", "mousemove", str(x + 4), str(y + h // 2), "mousedown", "1")
        run("xdotool", "mousemove", str(x - 300), str(y - 200 + h // 2))
        # The box follows the pointer, 4 pixels right of where it was taken.
        self.assertTrue(wait_for(lambda: (overlay_window(self.app.pid) or (0, 0, 0))[1:3] == (x - 304, y - 200)),
                        overlay_window(self.app.pid))
        run("xdotool", "mousemove", str(x - 296), str(y - 200 + h // 2), "mouseup", "1")
        self.assertTrue(wait_for(lambda: self.config().get("overlay_pos") == [x - 300, y - 200]),
                        self.config().get("overlay_pos"))

    def test_quit_from_the_tray_during_a_slow_request_ends_at_once(self):
        # The answer is held until the program has ended (or for a minute): a
        # program that waited for it at quit would not end in the time given,
        # and would then store it in "last_answer".
        self.provider.add_rules({"answer": "太晚了", "gather": 2})
        self.start(last_answer="旧答案")
        press(TRIGGER)
        self.assertTrue(wait_for(lambda: len(self.provider.requests()) == 1))
        open_tray_menu(self.app.pid)
        press("Up", "Return")  # the last entry of the menu: 退出
        self.assertEqual(self.app.wait(timeout=40), 0)
        self.assertEqual(self.config()["last_answer"], "旧答案")

    def test_the_answer_box_loads_no_opengl_stack_unless_the_user_asks_for_one(self):
        # Qt's GLX integration would map a GL driver (and, with a software
        # renderer, LLVM: tens of megabytes) for the translucent box, which
        # draws nothing with OpenGL.
        gl_parts = ("xcb-glx-integration", "xcb-egl-integration", "_dri.so", "libLLVM")
        for env, expect_gl in (({}, False), ({"QT_XCB_GL_INTEGRATION": "xcb_glx"}, True)):
            with self.subTest(env=env):
                self.provider.add_rules({"answer": "好"})
                self.start(env=env)
                try:
                    press(TRIGGER)
                    self.assertTrue(wait_for(lambda: overlay_window(self.app.pid)))
                    with open("/proc/%d/maps" % self.app.pid) as maps:
                        mapped = sorted({line.split()[-1] for line in maps if any(p in line for p in gl_parts)})
                    self.assertEqual(bool(mapped), expect_gl, mapped)
                finally:
                    # The next case starts a new instance.
                    self.app.terminate()
                    self.app.wait(timeout=10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
