"""What the end-to-end tests, on Linux and under Wine alike, read from and do
on the X desktop that scripts/with-desktop.sh prepared: the tray's docked
windows, the pixels of the screen and the white text of the program's
boxes, the settings dialog's grid, the tray menu's way to it. The basics
(wait_for, run, press, app_windows, windows_named) are kelvane_e2e's.

Names for the tests:
  ROOT_COLOUR, reset_root()   the root window's colour every test starts on
  paint_root(image)           the root window shows the image
  docked_windows()            X windows docked in the tray (any process's)
  window_of(pid, title)       visible windows of `pid` with that exact title
  client_geometry(wid)        (x, y, width, height) of a window's inside
  focus(wid)                  activates a window, returns once it is active
  click(x, y)                 a left click there
  screenshot(x, y, w, h)      the screen's pixels there (Pillow image)
  ink(image), ink_runs(points), holes(points), read_digit(points)
                              the white text of a box, read by shape
  colour_near(actual, expected, tolerance=40)
  SETTINGS_TITLE, SETTINGS_ROWS
  settings_row_y(wid, row)    the middle of a row of the settings grid
  settings_button(wid, name)  where "测试连接" or "保存" is
  open_settings(pid, icon)    the settings dialog, opened from the tray
                              menu's first item; returns it once focused
"""

import io
import os
import re
import shutil
import subprocess
import tempfile

from kelvane_e2e import app_windows, run, wait_for, walk_windows, window_pid, windows_named

# A dark root: the program's boxes are translucent blue, so nothing but
# their white glyphs is bright over it.
ROOT_COLOUR = "#000000"


def reset_root():
    """Paints the root window ROOT_COLOUR, whatever the test before left."""
    done = run("xsetroot", "-solid", ROOT_COLOUR)
    if done.returncode != 0:
        raise AssertionError(f"xsetroot failed: {done.stderr}")


def paint_root(image):
    """Sets the X root window's background to the image (as large as the
    screen); neither the window manager nor Wine without a virtual desktop
    draws there, so a grab of the bare screen shows it."""
    folder = tempfile.mkdtemp(prefix="kelvane-root-")
    try:
        path = os.path.join(folder, "root.png")
        image.save(path)
        run("display", "-window", "root", path, timeout=30)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def docked_windows():
    """X windows docked in the tray host's panel (any process's), outermost
    first: docking nests an icon in windows of the tray's, the innermost
    (listed last) takes the clicks."""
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


def window_of(pid, title):
    """Visible X windows titled exactly `title` that belong to process `pid`."""
    return [w for w in windows_named(f"^{re.escape(title)}$") if window_pid(w) == pid]


def client_geometry(wid):
    """(x, y, width, height) of the window's inside, in root coordinates."""
    values = {}
    for line in run("xwininfo", "-id", str(wid)).stdout.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
            int(values["Width"]), int(values["Height"]))


def click(x, y):
    run("xdotool", "mousemove", str(x), str(y), "click", "1")


def active_window():
    return run("xdotool", "getactivewindow").stdout.strip()


def focus(wid):
    run("xdotool", "windowactivate", "--sync", str(wid))
    if not wait_for(lambda: active_window() == str(wid), timeout=30):
        raise AssertionError(f"window {wid} did not take the focus")


# ---- the screen as a user sees it --------------------------------------------

def screenshot(x, y, w, h):
    """The pixels of the X screen in that rectangle (X coordinates)."""
    from PIL import Image
    png = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "png:-"],
                         capture_output=True, timeout=30).stdout
    return Image.open(io.BytesIO(png)).convert("RGB")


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


def colour_near(actual, expected, tolerance=40):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


# ---- the settings dialog -------------------------------------------------------

SETTINGS_TITLE = "Kelvane · 设置"
SETTINGS_ROWS = 10  # five providers, and five rows of the dialog's own


def settings_row_y(wid, row):
    """The middle of grid row `row` of the dialog: margins 10 above and
    below, 5 between rows, rows of about equal height."""
    _, y, _, h = client_geometry(wid)
    row_height = (h - 20 - 5 * (SETTINGS_ROWS - 1)) / SETTINGS_ROWS
    return int(y + 10 + row * (row_height + 5) + row_height / 2)


def settings_button(wid, name):
    """The middle of one of the buttons on the dialog's bottom row:
    "测试连接" at the left, "保存" at the right."""
    x, y, w, h = client_geometry(wid)
    return {"测试连接": x + 12 + 30, "保存": x + w - 12 - 20}[name], y + h - 10 - 10


def open_settings(pid, icon):
    """Opens the settings dialog from the tray menu's first item, "设置", as
    a user does: a click on the icon, one on the item. Returns the dialog
    once it has the focus (the window manager does not always give it to a
    dialog opened from a menu; a user clicks it, as this does)."""
    before = {w[0] for w in app_windows(pid)}
    run("xdotool", "mousemove", "--window", str(icon), "4", "4", "click", "1")
    # The icon's tooltip is a window of the program too, one line high.
    menu = wait_for(lambda: [w for w in app_windows(pid) if w[0] not in before and w[3] > 40 and w[4] >= 40],
                    timeout=30)
    if not menu:
        raise AssertionError("no menu after a click on the tray icon")
    _, x, y, _, _ = menu[0]
    run("xdotool", "mousemove", str(x + 20), str(y + 10), "click", "1")
    dialog = wait_for(lambda: window_of(pid, SETTINGS_TITLE), timeout=30)
    if not dialog:
        raise AssertionError("the settings dialog did not open from the tray menu")
    focus(dialog[0])
    return dialog[0]
