"""kelvane.exe from the Windows zip, under Wine on the virtual desktop that
scripts/with-desktop.sh prepared (openbox and a tray): started as a user
would, read as a user would see it (files in %APPDATA%, windows, the tray,
the pixels on the screen, the requests the fake provider received).

Each class needs a desktop of its own; name it on the command line:
  WindowsProgram   a 1280x800 screen
  ScaledScreen     a 1920x1080 screen, the Windows user at 150 % (144 DPI)
  SeveralMonitors  Xorg's dummy driver, 1920x1080 primary and 1280x1024 on
                   its left (with-desktop.sh --xorg-dummy --left 1280x1024)"""

import glob
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from kelvane_e2e import FakeProvider, images_of, press, run, wait_for, walk_windows  # noqa: E402
from PIL import Image  # noqa: E402

ZIP = os.environ.get("KELVANE_ZIP", "")
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"


def docked_windows():
    """X windows docked in the tray host's panel (any process's)."""
    tree = walk_windows("xwininfo", "-root", "-tree").stdout.splitlines()
    docked, panel_indent = [], None
    for line in tree:
        indent = len(line) - len(line.lstrip())
        if panel_indent is not None and indent <= panel_indent:
            panel_indent = None
        if panel_indent is None:
            if '"panel"' in line or "trayer" in line.lower():
                panel_indent = indent
            continue
        word = line.strip().split(" ", 1)[0]
        if word.startswith("0x"):
            docked.append(int(word, 16))
    return docked


def window_of(pid, name):
    """Visible X windows titled exactly `name` that belong to process `pid`."""
    out = walk_windows("xdotool", "search", "--onlyvisible", "--name", f"^{name}$").stdout.split()
    return [int(w) for w in out if run("xdotool", "getwindowpid", w).stdout.strip() == str(pid)]


def visible_windows(pid):
    out = walk_windows("xdotool", "search", "--onlyvisible", "--pid", str(pid), "").stdout.split()
    return [int(w) for w in out if run("xdotool", "getwindowpid", w).stdout.strip() == str(pid)]

# ---- the screen as a user sees it --------------------------------------------

def screenshot(x, y, w, h):
    """The pixels of the X screen in that rectangle (X coordinates)."""
    png = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "png:-"],
                         capture_output=True, timeout=30).stdout
    return Image.open(io.BytesIO(png)).convert("RGB")


def paint_root(image):
    """Sets the X root window's background to the image (as large as the
    screen); Wine without a virtual desktop draws nothing there, so a grab
    of the bare screen shows it."""
    path = os.path.join(tempfile.mkdtemp(prefix="kelvane-root-"), "root.png")
    image.save(path)
    run("display", "-window", "root", path, timeout=30)
    shutil.rmtree(os.path.dirname(path), ignore_errors=True)


def ink(image, threshold=170):
    """The white text of a box: the set of (x, y) whose three channels are
    all bright. The boxes are translucent blue over a dark or coloured root,
    so nothing but their white glyphs gets there."""
    px = image.load()
    return frozenset((x, y) for x in range(image.width) for y in range(image.height)
                     if min(px[x, y]) >= threshold)


def ink_runs(points):
    """Horizontal extents [(first column, last column)] of the groups of
    columns that hold ink, left to right: one per glyph that stands apart."""
    columns = sorted({x for x, _ in points})
    runs = []
    for x in columns:
        if runs and x == runs[-1][1] + 1:
            runs[-1][1] = x
        else:
            runs.append([x, x])
    return [tuple(r) for r in runs]


def holes(points):
    """Regions of background fully enclosed by ink (as in 0, 6, 8, 9)."""
    if not points:
        return 0
    xs = [x for x, _ in points]
    ys = [y for _, y in points]
    x0, x1, y0, y1 = min(xs) - 1, max(xs) + 1, min(ys) - 1, max(ys) + 1
    seen, count = set(points), 0
    for sx in range(x0, x1 + 1):
        for sy in range(y0, y1 + 1):
            if (sx, sy) in seen:
                continue
            stack, closed = [(sx, sy)], True
            seen.add((sx, sy))
            while stack:
                x, y = stack.pop()
                if x in (x0, x1) or y in (y0, y1):
                    closed = False
                for n in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                    if x0 <= n[0] <= x1 and y0 <= n[1] <= y1 and n not in seen:
                        seen.add(n)
                        stack.append(n)
            count += closed
    return count


def geometry(wid):
    g = run("xdotool", "getwindowgeometry", "--shell", str(wid)).stdout
    at = dict(line.split("=", 1) for line in g.split() if "=" in line)
    if not {"X", "Y", "WIDTH", "HEIGHT"} <= at.keys():
        return None
    return int(at["X"]), int(at["Y"]), int(at["WIDTH"]), int(at["HEIGHT"])


def program_windows(pid):
    """(id, x, y, width, height) of the program's visible windows."""
    found = []
    for wid in visible_windows(pid):
        g = geometry(wid)
        if g:
            found.append((wid, *g))
    return found


def colour_near(actual, expected, tolerance=40):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


DIRECT_PROMPT = "你是答题助手，根据图片内容作答。直接输出答案本身，不要任何思考过程、分析、解释或前缀。"
OCR_PROMPT = "提取图片中的全部文字内容（题号、题目、选项原样保留），只输出文字本身，不要解释、不要作答。"
REASON_PROMPT = "你是答题助手。下面是题目的文字内容，请直接给出答案，不要思考过程、不要解释。"
TRIGGER, MULTI = "ctrl+shift+z", "ctrl+shift+0"
PAD_X, PAD_Y = 8, 4


class WinePrefixCase(unittest.TestCase):
    """One Wine prefix (a fresh Windows user) for the whole class; each test
    starts from an empty %APPDATA%\\kelvane and ends every Wine process."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kelvane-wine-")
        cls.app_dir = os.path.join(cls.root, "kelvane")
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(cls.root)
        cls.exe = os.path.join(cls.app_dir, "kelvane.exe")
        cls.env = dict(os.environ)
        cls.env.update({
            "WINEPREFIX": os.path.join(cls.root, "prefix"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "HOME": os.path.join(cls.root, "home"),
        })
        # Windows' own per-user folders come from the prefix, not from here.
        for name in ("APPDATA", "KELVANE_SMOKE", "WINEPATH"):
            cls.env.pop(name, None)
        os.makedirs(cls.env["HOME"])
        subprocess.run([WINE, "wineboot", "--init"], env=cls.env, capture_output=True, timeout=300)
        subprocess.run([WINESERVER, "-w"], env=cls.env, timeout=120)
        roaming = glob.glob(os.path.join(cls.root, "prefix", "drive_c", "users", "*", "AppData", "Roaming"))
        roaming = [r for r in roaming if "/Public/" not in r]
        assert roaming, "the prefix has no user profile"
        cls.data_dir = os.path.join(roaming[0], "kelvane")
        cls.prepare_prefix()

    @classmethod
    def prepare_prefix(cls):
        """Changes the fresh prefix before the first test (a user setting)."""

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        shutil.rmtree(self.data_dir, ignore_errors=True)
        for name in ("keys.txt",):
            path = os.path.join(self.app_dir, name)
            if os.path.exists(path):
                os.remove(path)
        self.processes = []

    def tearDown(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        for p in self.processes:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    # ---- helpers -------------------------------------------------------------

    def start(self, *args, **extra_env):
        env = dict(self.env)
        env.update(extra_env)
        proc = subprocess.Popen([WINE, *args], env=env, cwd=self.root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(proc)
        return proc

    def data(self, name):
        with open(os.path.join(self.data_dir, name), "rb") as f:
            return f.read()

    def write_config(self, config):
        os.makedirs(self.data_dir, exist_ok=True)
        text = json.dumps(config, ensure_ascii=False, indent=2).replace("\n", "\r\n")
        with open(os.path.join(self.data_dir, "config.json"), "wb") as f:
            f.write(text.encode("utf-8"))

    def config_for(self, base_url, keys):
        """The record this kelvane.exe writes at its first start, with every
        provider pointing at the fake provider and the given keys in clear."""
        if not hasattr(WinePrefixCase, "_defaults"):
            self.assertEqual(self.start(self.exe, KELVANE_SMOKE="1").wait(90), 0)
            WinePrefixCase._defaults = self.data("config.json").decode("utf-8")
            shutil.rmtree(self.data_dir)
        config = json.loads(WinePrefixCase._defaults)
        for provider in config["providers"]:
            provider["base_url"] = f"{base_url}/{provider['id']}"
        config["keys"] = {slot: "" for slot in config["keys"]}
        config["keys"].update(keys)
        return config

    def start_program_and_wait_for_its_icon(self, **extra_env):
        before = set(docked_windows())
        proc = self.start(self.exe, **extra_env)
        # Docking nests the icon in windows of the tray's; the innermost
        # (listed last) is the one that takes clicks.
        icon = wait_for(lambda: [w for w in docked_windows() if w not in before], timeout=60)
        self.assertTrue(icon, "no tray icon docked")
        return proc, icon[-1]

    def config(self):
        return json.loads(self.data("config.json").decode("utf-8"))

    def log_lines(self):
        try:
            return self.data("debug.log").decode("utf-8").split("\r\n")
        except FileNotFoundError:
            return []

    def open_notepad(self):
        """Starts notepad, puts it in the top-left corner out of the way of
        the pixels the tests read, and gives it the focus: Wine delivers a
        global hotkey only while one of its own windows has the focus."""
        self.start("notepad.exe")
        editor = wait_for(lambda: [int(w) for w in walk_windows("xdotool", "search", "--onlyvisible", "--name",
                                                               "Notepad").stdout.split()], timeout=60)
        self.assertTrue(editor, "notepad did not open")
        run("xdotool", "windowsize", "--sync", str(editor[0]), "300", "160")
        run("xdotool", "windowmove", "--sync", str(editor[0]), str(self.notepad_at[0]), str(self.notepad_at[1]))
        self.focus(editor[0])
        self.editor = editor[0]
        return editor[0]

    notepad_at = (0, 0)

    def focus(self, wid):
        run("xdotool", "windowactivate", "--sync", str(wid))
        self.assertTrue(wait_for(lambda: run("xdotool", "getactivewindow").stdout.strip() == str(wid)),
                        "the window did not take the focus")

    def press_until(self, keys, done, timeout=60):
        """Presses the keys until done() holds, waiting a little after each
        press: the program registers a hotkey a moment after its tray icon
        appears, and Esc and backquote a moment after its box changes."""
        def pressed():
            press(*keys)
            return wait_for(done, timeout=3)
        return wait_for(pressed, timeout=timeout, interval=0)

    def start_asking(self, *rules, keys=None, **members):
        """The fake provider with the given rules, config.json pointing every
        provider at it, notepad with the focus and the program started."""
        provider = FakeProvider()
        self.addCleanup(provider.close)
        if rules:
            provider.add_rules(*rules)
        config = self.config_for(provider.url, keys=keys or {"zhipu": "zk-1"})
        config.update(members)
        self.write_config(config)
        self.open_notepad()
        self.proc, icon = self.start_program_and_wait_for_its_icon()
        return provider, self.proc, icon

    def answered(self, text):
        try:
            return self.config().get("last_answer") == text
        except (FileNotFoundError, ValueError):
            return False

    def ask(self, provider, answer, first=False):
        """Presses the trigger key (again, while the program may still be
        registering it, when `first`) and waits for the answer to be stored;
        returns the answer box once it shows it."""
        count = len(provider.chat_requests())
        if first:
            self.assertTrue(self.press_until((TRIGGER,), lambda: len(provider.chat_requests()) > count),
                            "no request reached the provider")
        else:
            press(TRIGGER)
        self.assertTrue(wait_for(lambda: self.answered(answer), timeout=30),
                        f"the answer {answer!r} was not stored: {self.log_lines()}")
        return self.box_settled()

    def answer_box(self, proc=None):
        """The answer box: a visible window of the program that is neither
        the counter (78 x 38) nor a tray icon, a menu or a dialog."""
        wins = [w for w in program_windows((proc or self.proc).pid)
                if (w[3], w[4]) != (78, 38) and w[3] > 40 and w[4] < 80]
        return wins[0] if wins else None

    def counter(self, proc=None):
        wins = [w for w in program_windows((proc or self.proc).pid) if (w[3], w[4]) == (78, 38)]
        return wins[0] if wins else None

    def box_settled(self, region=None, timeout=10):
        """(box, its pixels) once two screenshots a moment apart agree: what
        the program shows once it has painted. `region` picks a part of the
        box: (dx, dy, width, height) from its top-left corner."""
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            box = self.answer_box()
            if box:
                _, x, y, w, h = box
                dx, dy, rw, rh = region or (0, 0, w, h)
                shot = (box, screenshot(x + dx, y + dy, rw, rh))
                if last and last[0] == shot[0] and last[1].tobytes() == shot[1].tobytes():
                    return shot
                last = shot
            time.sleep(0.1)
        self.fail(f"the answer box did not settle: {last and last[0]}")

    def label_ink(self, box, width):
        """The white text in the first `width` pixels of the box's text label."""
        _, x, y, w, h = box
        return ink(screenshot(x + PAD_X, y, width, h))


class WindowsProgram(WinePrefixCase):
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

        # Wine delivers a global hotkey while one of its own windows has the focus.
        self.start("notepad.exe")
        editor = wait_for(lambda: [int(w) for w in walk_windows("xdotool", "search", "--onlyvisible", "--name",
                                                       "Notepad").stdout.split()], timeout=60)
        self.assertTrue(editor, "notepad did not open")
        run("xdotool", "windowactivate", "--sync", str(editor[0]))
        focused = run("xdotool", "getactivewindow").stdout.strip()
        proc, _ = self.start_program_and_wait_for_its_icon()

        # The hotkeys are registered just after the icon appears: press until
        # the first question arrives, then no more.
        def asked():
            press("ctrl+shift+z")
            return wait_for(provider.chat_requests, timeout=3)
        self.assertTrue(wait_for(asked, timeout=60, interval=0), "no request reached the provider")
        saved = wait_for(lambda: json.loads(self.data("config.json"))["last_answer"] == "答案： B", timeout=30)
        self.assertTrue(saved, "the answer was not stored")
        self.assertEqual(len(provider.chat_requests()), 1)

        request = provider.chat_requests()[0]
        images = images_of(request)
        self.assertEqual(len(images), 1)
        screen = run("xdotool", "getdisplaygeometry").stdout.split()
        self.assertEqual(images[0].size, (int(screen[0]), int(screen[1])))
        self.assertEqual(json.loads(request["body"])["model"], "glm-5.3-flash")
        self.assertTrue(wait_for(lambda: visible_windows(proc.pid), timeout=10), "no answer box shown")
        self.assertEqual(run("xdotool", "getactivewindow").stdout.strip(), focused)

    def test_settings_dialog_opens_from_the_tray_menu(self):
        proc, icon = self.start_program_and_wait_for_its_icon()

        # A click on the icon opens the menu; its first item is "设置".
        def menu():
            # The icon's tooltip is a window of the program too, one line high.
            for wid in visible_windows(proc.pid):
                g = run("xdotool", "getwindowgeometry", "--shell", str(wid)).stdout
                at = dict(line.split("=", 1) for line in g.split() if "=" in line)
                if int(at.get("HEIGHT", 0)) >= 40:
                    return int(at["X"]), int(at["Y"])
            return None

        run("xdotool", "mousemove", "--window", str(icon), "4", "4", "click", "1")
        at = wait_for(menu, timeout=30)
        self.assertTrue(at, "no menu after a click on the tray icon")
        run("xdotool", "mousemove", str(at[0] + 20), str(at[1] + 10), "click", "1")
        self.assertTrue(wait_for(lambda: window_of(proc.pid, "Kelvane · 设置"), timeout=30),
                        "the settings dialog did not open from the tray menu")

    # ---- everyday paths ---------------------------------------------------------

    # Pixels of the text label compared between two renderings: about three
    # full-width characters of the 9-point box font at 96 DPI.
    LABEL_LEFT = 40

    def test_multi_shot_counts_the_shots_and_the_tick_sends_them_in_order(self):
        provider, self.proc, _ = self.start_asking({"answer": "两张"})
        run("xsetroot", "-solid", "#000000")
        self.assertTrue(self.press_until((MULTI,), self.counter), "the multi key opened no counter")
        # The corner of the screen under the pointer: right − 98, bottom − 78.
        self.assertEqual(self.counter()[1:3], (1279 - 98, 799 - 78))
        self.assertEqual(wait_for(lambda: self.count_shown(), timeout=10), "0")

        colours = [(200, 0, 0), (0, 160, 0)]
        for shots, colour in enumerate(colours, start=1):
            run("xsetroot", "-solid", "#%02x%02x%02x" % colour)
            press(TRIGGER)
            self.assertTrue(wait_for(lambda: self.count_shown() == str(shots), timeout=15),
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

        provider.add_rules({"path": "/zhipu/chat/completions", "status": 500, "body": "过载", "delay": 2.5},
                           {"path": "/qwen/chat/completions", "answer": "降级成功", "delay": 2.5})
        before = len(provider.chat_requests())

        def showing(pids):
            paths = [f"/{p}/chat/completions" for p in pids]
            asked = [r["path"] for r in provider.chat_requests()[before:]]
            seen = self.label_ink(self.answer_box(), self.LABEL_LEFT) if self.answer_box() else None
            again = [r["path"] for r in provider.chat_requests()[before:]]
            return asked == again == paths and seen == expected[pids[-1]]

        press(TRIGGER)
        self.assertTrue(wait_for(lambda: showing(["zhipu"]), timeout=10),
                        "智谱's step was not shown while its request ran")
        self.assertTrue(wait_for(lambda: showing(["zhipu", "qwen"]), timeout=10),
                        "千问's step was not shown while its request ran")
        self.assertTrue(wait_for(lambda: self.answered("降级成功"), timeout=15), self.log_lines())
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
        self.assertTrue(self.press_until((TRIGGER,), provider.chat_requests), "no request reached the provider")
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
            self.box_settled()), timeout=10)
        self.assertTrue(scrolled, "a click on › did not scroll the answer")
        self.focus(self.editor)

        self.assertTrue(self.press_until(("Escape",), lambda: self.answer_box() is None), "Esc did not hide the box")
        self.assertTrue(self.press_until(("grave",), self.answer_box), "backquote did not bring the box back")
        box, view = self.box_settled()
        self.assertEqual(box[1:], scrolled[0][1:], "the box came back elsewhere")
        self.assertEqual(view.tobytes(), scrolled[1].tobytes(), "the box came back at another scroll offset")
        self.assertEqual(len(provider.chat_requests()), 1, "recall sends nothing")

    def test_the_box_shows_at_its_stored_place_after_a_restart(self):
        # A drag under Wine moves the box for one step of the pointer at
        # most, so the place a drag would store is written here, and the
        # restart is a start with it.
        provider, self.proc, _ = self.start_asking(overlay_pos=[400, 300], last_answer="旧答案")
        self.assertTrue(self.press_until(("grave",), self.answer_box), "backquote did not show the stored answer")
        self.assertEqual(self.answer_box()[1:3], (400, 300), "the box is not at its stored place")
        self.assertEqual(provider.chat_requests(), [], "recall sends nothing")

    def test_settings_change_a_model_keep_the_keys_and_test_the_connection(self):
        provider, self.proc, icon = self.start_asking(keys={"zhipu": "zk-1", "deepseek": "dk-2"})
        dialog = self.open_settings(icon)
        x, y, w, h = client_geometry(dialog)
        rows = 10  # five providers, and five rows of the dialog's own
        row_h = (h - 20 - 5 * (rows - 1)) / rows
        zhipu_row = int(y + 10 + 2 * (row_h + 5) + row_h / 2)
        # The model field of 智谱's row, left of its drop-down arrow.
        run("xdotool", "mousemove", str(x + w - 12 - 40), str(zhipu_row), "click", "1")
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
                run("xdotool", "mousemove", str(x + 12 + 30), str(y + h - 10 - 10), "click", "1")  # 测试连接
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
                self.assertTrue(wait_for(lambda: not window_of(self.proc.pid, title), timeout=15))
                self.focus(dialog)
        logged = [l for l in self.log_lines() if "] test: " in l]
        self.assertEqual(len(logged), 1, logged)
        self.assertIn("] test: 智谱·glm-wine-test 失败：HTTP 500", logged[0])

        run("xdotool", "mousemove", str(x + w - 12 - 20), str(y + h - 10 - 10), "click", "1")  # 保存
        self.assertTrue(wait_for(lambda: not window_of(self.proc.pid, "Kelvane · 设置"), timeout=15),
                        "saving did not close the dialog")
        # The record is written once the dialog has gone.
        self.assertTrue(wait_for(lambda: self.config().get("selected_models", {}).get("zhipu") == "glm-wine-test"),
                        self.config().get("selected_models"))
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

    def open_settings(self, icon):
        """Opens the settings dialog from the tray menu's first item, "设置";
        returns the dialog once it has the focus."""
        proc = self.proc

        def menu():
            # The icon's tooltip is a window of the program too, one line high.
            for wid in visible_windows(proc.pid):
                g = geometry(wid)
                if g and g[3] >= 40:
                    return g[0], g[1]
            return None

        run("xdotool", "mousemove", "--window", str(icon), "4", "4", "click", "1")
        at = wait_for(menu, timeout=30)
        self.assertTrue(at, "no menu after a click on the tray icon")
        run("xdotool", "mousemove", str(at[0] + 20), str(at[1] + 10), "click", "1")
        dialog = wait_for(lambda: window_of(proc.pid, "Kelvane · 设置"), timeout=30)
        self.assertTrue(dialog, "the settings dialog did not open from the tray menu")
        # Opened from a tray menu, the dialog is not always given the focus
        # by the window manager; a user clicks it, as this does.
        if not wait_for(lambda: run("xdotool", "getactivewindow").stdout.strip() == str(dialog[0]), timeout=3):
            self.focus(dialog[0])
        return dialog[0]


def client_geometry(wid):
    """(x, y, width, height) of the window's inside, in root coordinates."""
    values = {}
    for line in run("xwininfo", "-id", str(wid)).stdout.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
            int(values["Width"]), int(values["Height"]))


def read_digit(points):
    """0, 1 or 2 from the white pixels of one digit, by shape; None for
    anything else. 0 encloses a hole; 1 has a stem, a column inked nearly
    from top to bottom; 2 has neither and stands on a bar as wide as itself
    (where 3, 5 and 7 end in a curve or a stem)."""
    if len(points) < 8:
        return None
    xs = [x for x, _ in points]
    ys = [y for _, y in points]
    width, height = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
    enclosed = holes(points)
    if enclosed:
        return "0" if enclosed == 1 else None
    columns = {}
    for x, _ in points:
        columns[x] = columns.get(x, 0) + 1
    if max(columns.values()) >= 0.85 * height:
        return "1"
    bottom = [x for x, y in points if y == max(ys)]
    return "2" if max(bottom) - min(bottom) + 1 >= 0.8 * width else None


class ScaledScreen(WinePrefixCase):
    """A Windows user at 150 % (LogPixels 144) on a 1920 x 1080 screen."""

    @classmethod
    def prepare_prefix(cls):
        subprocess.run([WINE, "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", "144", "/f"], env=cls.env, capture_output=True, timeout=120, check=True)
        subprocess.run([WINESERVER, "-w"], env=cls.env, timeout=120)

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


class SeveralMonitors(WinePrefixCase):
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
                # pointer: one start per monitor, from the same record.
                run("xdotool", "mousemove", str(mx + mw // 2), str(my + mh // 2))
                shutil.rmtree(self.data_dir, ignore_errors=True)
                try:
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
                finally:
                    # The next monitor needs a new start: end every Wine process.
                    subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
                    for p in self.processes:
                        p.wait(30)


if __name__ == "__main__":
    if not ZIP or not os.path.isfile(ZIP):
        sys.exit("KELVANE_ZIP must name the Windows zip (scripts/build-windows.sh)")
    unittest.main(verbosity=2)
