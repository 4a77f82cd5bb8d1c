"""The headless demo of the run command: it must ask a question with the real
hotkey and leave a screenshot that shows the answer box."""

import os
import subprocess
import tempfile
import unittest

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class DemoTest(unittest.TestCase):
    def test_demo_answers_and_saves_a_screenshot_with_the_box(self):
        with tempfile.TemporaryDirectory() as folder:
            shot = os.path.join(folder, "demo.png")
            done = subprocess.run([os.path.join(ROOT, "scripts", "headless-demo.sh"),
                                   os.environ["KELVANE_APP"], shot],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertIn(shot, done.stdout)
            image = Image.open(shot).convert("RGB")
            self.assertEqual(image.size, (1920, 1080))
            # The box sits in the bottom-right corner: bluish pixels there.
            corner = image.crop((1600, 950, 1900, 1060))
            bluish = sum(1 for r, g, b in corner.getdata() if b > r + 40 and b > g + 20)
            self.assertGreater(bluish, 500)


if __name__ == "__main__":
    unittest.main(verbosity=2)
