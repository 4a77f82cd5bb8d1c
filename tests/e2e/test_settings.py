"""The settings dialog of the real program: opened from the tray menu, placed
near the bottom-left corner, a new trigger hotkey recorded and saved and at
once in force, and the connection test answered by the fake provider."""

import json
import os
import subprocess
import unittest

from desktop import SETTINGS_ROWS, SETTINGS_TITLE, click, client_geometry, open_settings, settings_button, settings_row_y
from kelvane_e2e import (CTRL, KEY_PROBE, SHIFT, E2ETestCase, FakeProvider, app_windows, key_taken, make_config,
                         open_tray_menu, press, run, tray_icons, wait_for, windows_named)

TITLE = SETTINGS_TITLE
ALT = 0x8  # Mod1
XK_Q = 0x71


def combination_taken(keysym, mods):
    """True when some client holds the combination as a global hotkey."""
    rc = subprocess.run([KEY_PROBE, hex(keysym), hex(mods)]).returncode
    if rc not in (0, 1):
        raise RuntimeError("key probe failed")
    return rc == 1


def frame_extents(wid):
    """(left, right, top, bottom) of the window manager's frame."""
    out = run("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS").stdout
    return tuple(int(v) for v in out.split("=", 1)[1].split(","))


class SettingsTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.provider = FakeProvider()
        self.addCleanup(self.provider.close)
        run("xdotool", "mousemove", "300", "300")

    def start(self, **members):
        config = make_config(self.provider.url, {"zhipu": "zk-e2e-key"}, **members)
        return self.start_with_config(config)

    def config(self):
        return json.loads(self.box.read("config.json").decode("utf-8"))

    def open_settings(self):
        return open_settings(self.app.pid, tray_icons(self.app.pid)[0])

    def boxes_once_earlier_input_is_handled(self):
        """The program handles its input in order: once its tray menu opens,
        whatever came before has been handled, and a question started by a
        hotkey shows its box at once. Returns the boxes (windows wider than
        a tray icon) shown besides the menu then, and closes the menu."""
        menu = open_tray_menu(self.app.pid)
        boxes = [w for w in app_windows(self.app.pid) if w[0] != menu[0] and w[3] > 40]
        press("Escape")
        self.assertTrue(wait_for(lambda: menu[0] not in [w[0] for w in app_windows(self.app.pid)]))
        return boxes

    def click_save(self, wid):
        click(*settings_button(wid, "保存"))

    # -------------------------------------------------------------------------

    def test_a_saved_trigger_hotkey_is_in_force_at_once_and_the_old_one_is_free(self):
        self.provider.add_rules({"answer": "新键"})
        self.start()
        self.assertTrue(key_taken("z", CTRL | SHIFT))
        wid = self.open_settings()

        # The window frame sits 24 from the left and 40 above the bottom row.
        x, y, w, h = client_geometry(wid)
        left, _, top, _ = frame_extents(wid)
        self.assertEqual((x - left, y - top), (24, 1079 - h - 40))

        click(x + w // 2, settings_row_y(wid, SETTINGS_ROWS - 3))  # the answer hotkey editor
        press("ctrl+alt+q")  # the editor has it before the click that follows
        self.click_save(wid)
        self.assertTrue(wait_for(lambda: not windows_named(TITLE)), "saving closes the dialog")
        self.assertTrue(wait_for(lambda: self.config().get("hotkey") == "ctrl+alt+q"), self.config())
        self.assertEqual(self.config()["hotkey_multi"], "ctrl+shift+0")

        self.assertTrue(wait_for(lambda: combination_taken(XK_Q, CTRL | ALT)))
        self.assertFalse(key_taken("z", CTRL | SHIFT), "the old combination is released")
        self.assertTrue(key_taken("0", CTRL | SHIFT), "the multi-shot key is held again")

        press("ctrl+shift+z")
        self.assertEqual(self.boxes_once_earlier_input_is_handled(), [], "the old combination asks nothing")
        self.assertEqual(len(self.provider.chat_requests()), 0, "the old combination asks nothing")
        press("ctrl+alt+q")
        self.assertTrue(wait_for(lambda: self.config().get("last_answer") == "新键"))
        self.assertEqual(len(self.provider.chat_requests()), 1)

    def test_the_connection_test_asks_the_provider_and_a_rejected_dialog_saves_nothing(self):
        self.provider.add_rules({"answer": "正常"})
        self.start(hotkey="ctrl+shift+z")
        before = self.box.read("config.json")
        wid = self.open_settings()
        click(*settings_button(wid, "测试连接"))

        boxes = wait_for(lambda: windows_named("^测试成功$"))
        self.assertTrue(boxes, "no success box")
        requests = self.provider.chat_requests()
        self.assertEqual(len(requests), 1)
        body = json.loads(requests[0]["body"])
        self.assertEqual(body["model"], "glm-5.3-flash")
        self.assertEqual(body["messages"], [{"role": "user", "content": "请只回复两个字：正常"}])
        self.assertIn(("Authorization", "Bearer zk-e2e-key"), [tuple(h) for h in requests[0]["headers"]])

        press("Return")  # closes the box
        self.assertTrue(wait_for(lambda: not windows_named("^测试成功$")))
        press("Escape")  # rejects the dialog
        self.assertTrue(wait_for(lambda: not windows_named(TITLE)))
        self.boxes_once_earlier_input_is_handled()
        self.assertEqual(self.box.read("config.json"), before, "a rejected dialog writes nothing")
        self.assertTrue(key_taken("z", CTRL | SHIFT))
        self.assertEqual(self.app.poll(), None, "the program still runs")

    def test_the_connection_test_of_kimi_passes_against_its_service(self):
        self.provider.add_personas()
        self.start_with_config(make_config(self.provider.url, {"kimi": "sk-kimi-e2e-0001"}, active_provider="kimi"))
        wid = self.open_settings()
        click(*settings_button(wid, "测试连接"))
        self.assertTrue(wait_for(lambda: windows_named("^测试成功$")), "no success box")
        body = json.loads(self.provider.chat_requests()[0]["body"])
        self.assertEqual((body["model"], body["temperature"]), ("kimi-k3", 1))
        press("Return")
        self.assertTrue(wait_for(lambda: not windows_named("^测试成功$")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
