"""kelvane.exe from the Windows zip, under Wine on the virtual desktop that
scripts/with-desktop.sh prepared (openbox and a tray): started as a user
would, read as a user would see it (files in %APPDATA%, windows, the tray,
the pixels on the screen, the requests the fake provider received).

Each class needs a desktop of its own; name it on the command line:
  WindowsProgram   a 1280x800 screen
  ScaledScreen     a 1920x1080 screen, the Windows user at 150 % (144 DPI)
  SeveralMonitors  Xorg's dummy driver, 1920x1080 primary and 1280x1024 on
                   its left (with-desktop.sh --xorg-dummy --left 1280x1024)"""

import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_case import MULTI, PAD_X, PAD_Y, TRIGGER, KelvaneUnderWine, press_until, require_zip  # noqa: E402
from desktop import (SETTINGS_TITLE, click, client_geometry, colour_near, docked_windows, ink, ink_runs,  # noqa: E402
                     open_settings, paint_root, read_digit, screenshot, settings_button, settings_row_y, window_of)
from kelvane_e2e import FakeProvider, app_windows, images_of, press, run, wait_for  # noqa: E402
from PIL import Image  # noqa: E402

REASON_PROMPT = "你是答题助手。下面是题目的文字内容，请直接给出答案，不要思考过程、不要解释。"
OCR_PROMPT = "提取图片中的全部文字内容（题号、题目、选项原样保留），只输出文字本身，不要解释、不要作答。"


class WindowsProgram(KelvaneUnderWine):
    """The everyday paths on a 1280 x 800 screen at 96 DPI."""

    # ---- tests -----------------------------------------------------------------

    def test_smoke_start_writes_files_seals_keys_and_docks_an_icon(self):
        with open(os.path.join(self.app_dir, "keys.txt"), "w", encoding="utf-8") as f:
            f.write("zk-wine-1\ndk-wine-2\n")
        before = set(docked_windows())
        proc = self.start(self.exe, KELVANE_SMOKE="1")
        self.assertTrue(wait_for(lambda: set(docked_windows()) - before, timeout=60), "no tray icon docked")
        self.assertEqual(proc.wait(90), 0)

        raw = self.data("config.json")
        self.assertIn(b"\r\n", raw)
        self.assertNotIn(b"\n", raw.replace(b"\r\n", b""), "a line end without CR")
        config = json.loads(raw.decode("utf-8"))
        for slot in ("zhipu", "deepseek"):
            self.assertTrue(config["keys"][slot].startswith("kelvane:dpapi:v1:"), config["keys"][slot])
        self.assertNotIn(b"zk-wine-1", raw)
        self.assertNotIn(b"dk-wine-2", raw)
        log = self.data("debug.log").decode("utf-8")
        self.assertRegex(log, r"^\[\d\d:\d\d:\d\d\] started\r\n")

    def test_second_start_shows_the_box_and_exits_once_it_is_dismissed(self):
        first, _ = self.start_program_and_wait_for_its_icon()
        second = self.start(self.exe)
        box = wait_for(lambda: window_of(second.pid, "Kelvane"), timeout=60)
        self.assertTrue(box, "no message box from the second start")
        self.assertIsNone(second.poll())
        run("xdotool", "windowactivate", "--sync", str(box[0]))
        press("Return")
        self.assertEqual(second.wait(30), 0)
        self.assertIsNone(first.poll(), "the first instance ended")

    def test_trigger_hotkey_asks_about_the_screen_and_shows_the_answer_without_taking_focus(self):
        provider = FakeProvider()
        self.addCleanup(provider.close)
        provider.add_rules({"answer": "答案：\n B"})
        self.write_config(self.config_for(provider.url, keys={"zhipu": "zk-1"}))

        focused = str(self.open_notepad())
        proc, _ = self.start_program_and_wait_for_its_icon()

        # The hotkeys are registered just after the icon appears: press until
        # the first question arrives, then no more.
        self.assertTrue(press_until((TRIGGER,), provider.chat_requests), "no request reached the provider")
        saved = wait_for(lambda: json.loads(self.data("config.json"))["last_answer"] == "答案： B", timeout=30)
        self.assertTrue(saved, "the answer was not stored")
        self.assertEqual(len(provider.chat_requests()), 1)

        request = provider.chat_requests()[0]
        images = images_of(request)
        self.assertEqual(len(images), 1)
        screen = run("xdotool", "getdisplaygeometry").stdout.split()
        self.assertEqual(images[0].size, (int(screen[0]), int(screen[1])))
        self.assertEqual(json.loads(request["body"])["model"], "glm-5.3-flash")
        self.assertTrue(wait_for(lambda: app_windows(proc.pid), timeout=30), "no answer box shown")
        self.assertEqual(run("xdotool", "getactivewindow").stdout.strip(), focused)

    def test_settings_dialog_opens_from_the_tray_menu(self):
        proc, icon = self.start_program_and_wait_for_its_icon()
        dialog = open_settings(proc.pid, icon)
        self.assertEqual(window_of(proc.pid, SETTINGS_TITLE), [dialog])

    # ---- everyday paths ---------------------------------------------------------

    # Pixels of the text label compared between two renderings: about three
    # full-width characters of the 9-point box font at 96 DPI.
    LABEL_LEFT = 40

    def test_multi_shot_counts_the_shots_and_the_tick_sends_them_in_order(self):
        provider, self.proc, _ = self.start_asking({"answer": "两张"})
        self.assertTrue(press_until((MULTI,), self.counter), "the multi key opened no counter")
        # The corner of the screen under the pointer: right − 98, bottom − 78.
        self.assertEqual(self.counter()[1:3], (1279 - 98, 799 - 78))
        self.assertEqual(wait_for(lambda: self.count_shown(), timeout=30), "0")

        colours = [(200, 0, 0), (0, 160, 0)]
        for shots, colour in enumerate(colours, start=1):
            run("xsetroot", "-solid", "#%02x%02x%02x" % colour)
            press(TRIGGER)
            self.assertTrue(wait_for(lambda: self.count_shown() == str(shots), timeout=30),
                            f"the counter does not show {shots}: it shows {self.count_shown()}")
        self.assertEqual(provider.chat_requests(), [], "nothing is sent before ✓")

        _, x, y, w, h = self.counter()
        run("xdotool", "mousemove", str(x + w - 18), str(y + h // 2), "click", "1")  # "✓"
        self.assertTrue(wait_for(lambda: self.answered("两张"), timeout=30), self.log_lines())
        self.assertIsNone(self.counter(), "the tick closes the counter")
        requests = provider.chat_requests()
        self.assertEqual(len(requests), 1)
        images = images_of(requests[0])
        self.assertEqual(len(images), 2)
        for image, colour in zip(images, colours):
            self.assertEqual(image.size, (1280, 800))
            # Right of notepad, above the corner where the program's boxes sit.
            seen = image.convert("RGB").getpixel((900, 300))
            self.assertTrue(colour_near(seen, colour), f"{seen} is not {colour}: the shots are out of order")

    def count_shown(self):
        """The digit on the counter: its count label, the left 26 of the 58
        pixels inside its margins, read by shape."""
        c = self.counter()
        if not c:
            return None
        _, x, y, w, h = c
        return read_digit(ink(screenshot(x + 10, y + 5, 26, 28)))

    def test_a_failing_provider_gives_way_to_the_next_and_the_box_shows_each_step(self):
        steps = {"zhipu": "智谱·5.3Flash …", "qwen": "千问·3.8Max …"}
        # The box shows each step's text just as it shows an answer of that
        # text: two questions answered so first give the pictures to expect.
        provider, self.proc, _ = self.start_asking({"answer": steps["zhipu"], "times": 1},
                                                   {"answer": steps["qwen"], "times": 1},
                                                   keys={"zhipu": "zk-1", "dashscope": "qk-2"})
        expected = {}
        for i, (pid, text) in enumerate(steps.items()):
            box, _ = self.ask(provider, text, first=i == 0)
            expected[pid] = self.label_ink(box, self.LABEL_LEFT)
        self.assertNotEqual(expected["zhipu"], expected["qwen"])
        self.assertTrue(all(expected.values()), "no text seen in the box")

        # Each reply is held until the test has seen the step on screen, for
        # as long as that takes on a slow machine.
        provider.add_rules({"path": "/zhipu/chat/completions", "status": 500, "body": "过载", "held_as": "zhipu"},
                           {"path": "/qwen/chat/completions", "answer": "降级成功", "held_as": "qwen"})
        before = len(provider.chat_requests())

        def showing(pids):
            paths = [f"/{p}/chat/completions" for p in pids]
            asked = [r["path"] for r in provider.chat_requests()[before:]]
            seen = self.label_ink(self.answer_box(), self.LABEL_LEFT) if self.answer_box() else None
            return asked == paths and seen == expected[pids[-1]]

        press(TRIGGER)
        for pids in (["zhipu"], ["zhipu", "qwen"]):
            self.assertTrue(wait_for(lambda: showing(pids), timeout=60),
                            f"{steps[pids[-1]]} was not shown while its request ran")
            provider.release(pids[-1])
        self.assertTrue(wait_for(lambda: self.answered("降级成功"), timeout=30), self.log_lines())
        self.assertEqual(len(provider.chat_requests()), before + 2)

    def test_two_step_extracts_the_text_then_asks_for_reasoning(self):
        provider, self.proc, _ = self.start_asking(
            {"path": "/qwen/chat/completions", "answer": " 1 + 1 = ? \n"},
            {"path": "/deepseek/chat/completions", "answer": "二"},
            keys={"dashscope": "qk-ocr", "deepseek": "dk-reason"}, mode="two_step")
        box, _ = self.ask(provider, "二", first=True)
        requests = provider.chat_requests()
        self.assertEqual([r["path"] for r in requests], ["/qwen/chat/completions", "/deepseek/chat/completions"])

        ocr = json.loads(requests[0]["body"])
        self.assertEqual(ocr["model"], "qwen3.8-max")
        self.assertEqual(ocr["messages"][0]["content"][0], {"type": "text", "text": OCR_PROMPT})
        self.assertEqual([im.size for im in images_of(requests[0])], [(1280, 800)])
        self.assertIn(("Authorization", "Bearer qk-ocr"), [tuple(h) for h in requests[0]["headers"]])

        reason = json.loads(requests[1]["body"])
        self.assertEqual(reason["model"], "deepseek-v4-flash-vision-exp")
        self.assertEqual(reason["messages"], [{"role": "user", "content": REASON_PROMPT + "\n\n1 + 1 = ?"}])
        self.assertIn(("Authorization", "Bearer dk-reason"), [tuple(h) for h in requests[1]["headers"]])
        self.assertTrue(self.label_ink(box, self.LABEL_LEFT), "the box shows no answer")

    def test_a_failure_is_shown_cut_and_logged_whole_and_the_next_press_asks_again(self):
        provider, self.proc, _ = self.start_asking({"status": 500, "body": "错" * 300, "times": 1})
        self.assertTrue(press_until((TRIGGER,), provider.chat_requests), "no request reached the provider")
        line = wait_for(lambda: [l for l in self.log_lines() if "] api failed: " in l], timeout=30)
        self.assertTrue(line, self.log_lines())
        self.assertRegex(line[0], r"^\[\d\d:\d\d:\d\d\] api failed: ")
        failure = line[0].split("] api failed: ", 1)[1]
        self.assertTrue(failure.startswith("全部供应商均失败：智谱·5.3Flash:HTTP 500: " + "错" * 100), failure)
        self.assertGreater(len(failure), 80, "the log line holds the whole failure")
        self.assertEqual(self.config()["last_answer"], "", "a failure is no answer")
        box, _ = self.box_settled()
        shown = self.label_ink(box, self.LABEL_LEFT)

        # The next press asks again; its answer, the status text itself,
        # shows what the status looked like.
        status = "失败：" + failure[:80]
        provider.add_rules({"answer": status})
        box, _ = self.ask(provider, status)
        self.assertEqual(len(provider.chat_requests()), 2)
        self.assertEqual(self.label_ink(box, self.LABEL_LEFT), shown, "the box did not show the failure")

    def test_esc_hides_the_box_and_backquote_brings_it_back_where_it_was_scrolled(self):
        provider, self.proc, _ = self.start_asking({"answer": "一二三四五六七八九十"})
        box, first_view = self.ask(provider, "一二三四五六七八九十", first=True)
        _, x, y, w, h = box
        # "›" stands right of the text, inside the right margin.
        run("xdotool", "mousemove", str(x + w - PAD_X - 7), str(y + h // 2), "click", "1")
        run("xdotool", "mousemove", "640", "300")
        scrolled = wait_for(lambda: (lambda s: s if s[1].tobytes() != first_view.tobytes() else None)(
            self.box_settled()), timeout=30)
        self.assertTrue(scrolled, "a click on › did not scroll the answer")
        self.focus(self.editor)

        self.assertTrue(press_until(("Escape",), lambda: self.answer_box() is None), "Esc did not hide the box")
        self.assertTrue(press_until(("grave",), self.answer_box), "backquote did not bring the box back")
        box, view = self.box_settled()
        self.assertEqual(box[1:], scrolled[0][1:], "the box came back elsewhere")
        self.assertEqual(view.tobytes(), scrolled[1].tobytes(), "the box came back at another scroll offset")
        self.assertEqual(len(provider.chat_requests()), 1, "recall sends nothing")

    def test_the_box_shows_at_its_stored_place_after_a_restart(self):
        # A drag under Wine moves the box for one step of the pointer at
        # most, so the place a drag would store is written here, and the
        # restart is a start with it.
        provider, self.proc, _ = self.start_asking(overlay_pos=[400, 300], last_answer="旧答案")
        self.assertTrue(press_until(("grave",), self.answer_box), "backquote did not show the stored answer")
        self.assertEqual(self.answer_box()[1:3], (400, 300), "the box is not at its stored place")
        self.assertEqual(provider.chat_requests(), [], "recall sends nothing")

    def test_settings_change_a_model_keep_the_keys_and_test_the_connection(self):
        provider, self.proc, icon = self.start_asking(keys={"zhipu": "zk-1", "deepseek": "dk-2"})
        dialog = open_settings(self.proc.pid, icon)
        x, _, w, _ = client_geometry(dialog)
        # The model field of 智谱's row, left of its drop-down arrow.
        run("xdotool", "mousemove", str(x + w - 12 - 40), str(settings_row_y(dialog, 2)), "click", "1")
        press("ctrl+a")
        run("xdotool", "type", "--delay", "30", "glm-wine-test")

        cases = [  # the provider's reply, the box's title, what its text begins with
            ({"answer": "正常", "times": 1}, "测试成功", "智谱·glm-wine-test 回复：正常"),
            ({"status": 500, "body": "坏了", "times": 1}, "测试失败", "智谱·glm-wine-test 失败：HTTP 500"),
        ]
        for rule, title, _ in cases:
            with self.subTest(title=title):
                provider.add_rules(rule)
                before = len(provider.chat_requests())
                click(*settings_button(dialog, "测试连接"))
                result = wait_for(lambda: window_of(self.proc.pid, title), timeout=30)
                self.assertTrue(result, f"no box titled {title}")
                requests = provider.chat_requests()[before:]
                self.assertEqual(len(requests), 1)
                body = json.loads(requests[0]["body"])
                self.assertEqual(body["model"], "glm-wine-test")
                self.assertEqual(body["messages"], [{"role": "user", "content": "请只回复两个字：正常"}])
                self.assertIn(("Authorization", "Bearer zk-1"), [tuple(h) for h in requests[0]["headers"]])
                self.focus(result[0])
                press("Return")
                self.assertTrue(wait_for(lambda: not window_of(self.proc.pid, title), timeout=30))
                self.focus(dialog)
        logged = [l for l in self.log_lines() if "] test: " in l]
        self.assertEqual(len(logged), 1, logged)
        self.assertIn("] test: 智谱·glm-wine-test 失败：HTTP 500", logged[0])

        click(*settings_button(dialog, "保存"))
        self.assertTrue(wait_for(lambda: not window_of(self.proc.pid, SETTINGS_TITLE), timeout=30),
                        "saving did not close the dialog")
        # The record is written once the dialog has gone.
        self.assertTrue(wait_for(lambda: self.config().get("selected_models", {}).get("zhipu") == "glm-wine-test",
                                 timeout=30), self.config().get("selected_models"))
        raw = self.data("config.json")
        config = json.loads(raw.decode("utf-8"))
        self.assertEqual(config["selected_models"]["zhipu"], "glm-wine-test")
        zhipu = [p for p in config["providers"] if p["id"] == "zhipu"][0]
        self.assertIn({"id": "glm-wine-test", "label": "glm-wine-test"}, zhipu["models"])
        for slot in ("zhipu", "deepseek"):
            self.assertTrue(config["keys"][slot].startswith("kelvane:dpapi:v1:"), config["keys"][slot])
        self.assertNotIn(b"zk-1", raw)
        self.assertNotIn(b"dk-2", raw)

        # The keys still open: the next question goes out with them.
        provider.add_rules({"answer": "键还在"})
        self.focus(self.editor)
        before = len(provider.chat_requests())
        self.ask(provider, "键还在")
        request = provider.chat_requests()[before]
        self.assertEqual(json.loads(request["body"])["model"], "glm-wine-test")
        self.assertIn(("Authorization", "Bearer zk-1"), [tuple(h) for h in request["headers"]])


class ScaledScreen(KelvaneUnderWine):
    """A Windows user at 150 % (LogPixels 144) on a 1920 x 1080 screen."""

    @classmethod
    def prepare_prefix(cls):
        cls.wine.reg_add(r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", 144)

    def test_the_whole_physical_screen_is_sent_and_the_box_shows_six_characters_at_its_corner(self):
        self.assertEqual(run("xdotool", "getdisplaygeometry").stdout.split(), ["1920", "1080"])
        # A frame 100 pixels wide round a dark middle: a grab of less than the
        # whole screen, or of another part, misses a side of the frame.
        frame, middle = (200, 0, 200), (20, 60, 20)
        picture = Image.new("RGB", (1920, 1080), frame)
        picture.paste(middle, (100, 100, 1820, 980))
        paint_root(picture)
        run("xdotool", "mousemove", "900", "500")

        answer = "口" * 6
        provider, self.proc, _ = self.start_asking({"answer": answer})
        box, view = self.ask(provider, answer, first=True)
        images = images_of(provider.chat_requests()[0])
        self.assertEqual([im.size for im in images], [(1600, 900)])
        image = images[0].convert("RGB")
        points = [  # (x, y) in the sent picture, 5/6 of the screen's; the colour there
            ((40, 450), frame), ((1560, 450), frame), ((800, 860), frame), ((800, 40), frame),
            ((800, 450), middle), ((1200, 300), middle), ((400, 600), middle),
        ]
        for at, colour in points:
            self.assertTrue(colour_near(image.getpixel(at), colour), f"{at}: {image.getpixel(at)} is not {colour}")

        _, x, y, w, h = box
        # The box's last column and row: 21 free beyond them (right − width − 20).
        self.assertEqual((x + w - 1, y + h - 1), (1919 - 21, 1079 - 21), box)
        # Inside the margins: the tray beside the corner shows through the
        # box's rounded corners.
        inside = view.crop((PAD_X, PAD_Y, w - PAD_X, h - PAD_Y))
        glyphs = ink_runs(ink(inside))
        widths = [b - a + 1 for a, b in glyphs]
        self.assertEqual(len(glyphs), 6, f"glyphs at columns {glyphs} inside a box {w} wide")
        self.assertGreaterEqual(min(widths), max(widths) * 0.8, f"a glyph is cut: {glyphs}")
        self.assertLess(glyphs[-1][1], inside.width - 1, f"the last glyph runs into the margin: {glyphs}")


class SeveralMonitors(KelvaneUnderWine):
    """Xorg's dummy driver with two outputs: the primary 1920 x 1080 and a
    1280 x 1024 monitor on its left, which Windows places at -1280, 0. In X
    coordinates the left monitor starts at 0 and the primary at 1280."""

    monitors = {  # X rectangle, colour painted on it
        "left": ((0, 0, 1280, 1024), (200, 40, 0)),
        "primary": ((1280, 0, 1920, 1080), (0, 40, 200)),
    }
    notepad_at = (1280, 0)

    def test_the_monitor_under_the_pointer_is_captured_and_the_box_sits_at_its_corner(self):
        monitors = run("xrandr", "--listmonitors").stdout
        self.assertIn("1920/", monitors)
        self.assertIn("1280/", monitors)
        picture = Image.new("RGB", (3200, 1080), (0, 0, 0))
        for (mx, my, mw, mh), colour in self.monitors.values():
            picture.paste(colour, (mx, my, mx + mw, my + mh))
        paint_root(picture)

        for name, ((mx, my, mw, mh), colour) in self.monitors.items():
            with self.subTest(monitor=name):
                # The box is placed once, at start, on the monitor under the
                # pointer: one start per monitor, from the same record, once
                # every Wine process of the one before has ended.
                self.assertEqual(self.wine.end_session(), [], "Wine did not end cleanly")
                run("xdotool", "mousemove", str(mx + mw // 2), str(my + mh // 2))
                shutil.rmtree(self.data_dir, ignore_errors=True)
                provider, self.proc, _ = self.start_asking({"answer": name})
                box, _ = self.ask(provider, name, first=True)
                image = images_of(provider.chat_requests()[0])[0].convert("RGB")
                scale = min(1.0, 1600 / mw)
                self.assertEqual(image.size, (round(mw * scale), round(mh * scale)))
                for fx, fy in ((0.5, 0.5), (0.75, 0.3), (0.25, 0.7)):
                    at = (int(image.width * fx), int(image.height * fy))
                    self.assertTrue(colour_near(image.getpixel(at), colour),
                                    f"{at}: {image.getpixel(at)} is not {name}'s {colour}")
                _, x, y, w, h = box
                self.assertEqual((x + w - 1, y + h - 1), (mx + mw - 1 - 21, my + mh - 1 - 21), box)


if __name__ == "__main__":
    require_zip()
    unittest.main(verbosity=2)
