"""API keys stay secret: after a first start with keys.txt and a question
answered, no key is in any file the program wrote, the files that hold
sealed keys are private, an echoed key never reaches the log of a refused
request, and a server with an untrusted certificate is refused."""

import json
import os
import signal
import stat
import shutil
import subprocess
import tempfile
import unittest

from kelvane_e2e import (FAKE_PROVIDER, E2ETestCase, FakeProvider, make_config, point_providers_at, press, run,
                         tray_icons, wait_for)

TRIGGER = "ctrl+shift+z"
KEYS = {
    "zhipu": "abc123.zhipu-secret-KEY-0001",
    "deepseek": "sk-deepseek-secret-KEY-0002",
    "dashscope": "sk-dashscope-secret-KEY-0004",
}
# keys.txt: one line per key slot (zhipu, deepseek, doubao, dashscope, kimi).
KEYS_TXT = f"{KEYS['zhipu']}\r\n{KEYS['deepseek']}\r\n请填写豆包密钥\r\n{KEYS['dashscope']}\r\n请填写Kimi密钥\r\n"
PATH_OF = {"zhipu": "/zhipu/chat/completions", "deepseek": "/deepseek/chat/completions",
           "dashscope": "/qwen/chat/completions"}
NO_PROXY = {"no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost",
            "http_proxy": "", "https_proxy": "", "all_proxy": "",
            "HTTP_PROXY": "", "HTTPS_PROXY": "", "ALL_PROXY": ""}


class SecretsTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        run("xdotool", "mousemove", "300", "300")

    def config(self):
        return json.loads(self.box.read("config.json").decode("utf-8"))

    def log_text(self):
        try:
            return self.box.read("debug.log").decode("utf-8")
        except FileNotFoundError:
            return ""

    def first_start_with_keys_txt(self):
        """A very first start: keys.txt and no config.json. Ends the program
        once config.json is written and the tray icon is up."""
        self.box.write_keys_txt(KEYS_TXT, "gbk")
        proc = self.box.start(**NO_PROXY)
        self.assertTrue(wait_for(lambda: tray_icons(proc.pid)), "program did not start")
        self.assertTrue(os.path.exists(self.box.path("config.json")))
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)

    def point_providers_at(self, base_url):
        """Edits config.json like a user would: every provider's base URL to
        the fake provider; the sealed keys stay as the program wrote them."""
        config = self.config()
        point_providers_at(config, base_url)
        with open(self.box.path("config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False, indent=2)

    def files_written(self):
        """Every file in the sandbox but the user's own keys.txt."""
        keys_txt = os.path.join(self.box.bin_dir, "keys.txt")
        for folder, _, names in os.walk(self.box.root):
            for name in names:
                path = os.path.join(folder, name)
                if path != keys_txt and os.path.isfile(path) and not os.path.islink(path):
                    yield path

    def assert_no_key_in_files(self):
        scanned = 0
        for path in self.files_written():
            with open(path, "rb") as f:
                data = f.read()
            scanned += 1
            for slot, key in KEYS.items():
                self.assertNotIn(key.encode("ascii"), data, f"the {slot} key is in {path}")
        self.assertGreaterEqual(scanned, 4)  # config.json, debug.log, master.key, the program

    def assert_private(self, path):
        mode = stat.S_IMODE(os.stat(path).st_mode)
        self.assertEqual(mode, 0o600, f"{path} has mode {oct(mode)}")

    def test_keys_stay_sealed_through_a_first_start_an_answer_and_a_refusal(self):
        provider = FakeProvider()
        self.addCleanup(provider.close)
        self.first_start_with_keys_txt()
        keys = self.config()["keys"]
        for slot in KEYS:
            self.assertTrue(keys[slot].startswith("kelvane:sodium:v1:"), slot)
        self.point_providers_at(provider.url)

        # A question answered with the key that keys.txt gave.
        provider.add_rules({"answer": "答案甲", "times": 1})
        app = self.box.start(**NO_PROXY)
        self.assertTrue(wait_for(lambda: tray_icons(app.pid)))
        press(TRIGGER)
        self.assertTrue(wait_for(lambda: self.config()["last_answer"] == "答案甲"),
                        self.log_text())
        request = provider.chat_requests()[0]
        self.assertIn(("Authorization", "Bearer " + KEYS["zhipu"]), [tuple(h) for h in request["headers"]])

        # Every provider refuses the key and quotes it back in its reply.
        for slot, path in PATH_OF.items():
            provider.add_rules({"path": path, "status": 401,
                                "json": {"error": {"message": f"Incorrect API key provided: {KEYS[slot]}"}}})
        press(TRIGGER)
        line = wait_for(lambda: [l for l in self.log_text().split("\r\n") if "] api failed: " in l])
        self.assertTrue(line, self.log_text())
        # The box shows "失败：" and the start of this very text.
        self.assertIn("智谱·5.3Flash:HTTP 401：密钥无效：", line[0])
        self.assertIn("Incorrect API key provided: ***", line[0])
        self.assertEqual(len(provider.chat_requests()), 4)  # the answer, then zhipu, qwen, deepseek

        app.send_signal(signal.SIGTERM)
        app.wait(10)
        self.assert_no_key_in_files()
        self.assert_private(self.box.path("config.json"))
        self.assert_private(self.box.path("debug.log"))
        self.assert_private(os.path.join(self.box.env["XDG_DATA_HOME"], "kelvane", "master.key"))

    def test_a_server_with_an_untrusted_certificate_is_refused(self):
        tls_dir = tempfile.mkdtemp(prefix="kelvane-tls-")
        self.addCleanup(shutil.rmtree, tls_dir, True)
        provider = FakeProvider(tls_dir)
        self.addCleanup(provider.close)
        config_keys = {"zhipu": "zk-tls.0123456789"}
        os.makedirs(self.box.data_dir, exist_ok=True)
        with open(self.box.path("config.json"), "w", encoding="utf-8") as f:
            json.dump(make_config(provider.url, config_keys), f, ensure_ascii=False)
        # The test CA is nowhere in the program's trust anchors.
        for name in ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"):
            self.box.env.pop(name, None)
        app = self.box.start(**NO_PROXY)
        self.assertTrue(wait_for(lambda: tray_icons(app.pid)))
        press(TRIGGER)
        line = wait_for(lambda: [l for l in self.log_text().split("\r\n") if "] api failed: " in l])
        self.assertTrue(line, self.log_text())
        self.assertIn("智谱·5.3Flash:SSL peer certificate or SSH remote key was not OK", line[0])
        self.assertIn("certificate", line[0].split("智谱·5.3Flash:", 1)[1])
        self.assertEqual(provider.chat_requests(), [], "nothing was sent over the refused connection")


if __name__ == "__main__":
    unittest.main(verbosity=2)
