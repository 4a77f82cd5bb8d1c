// Helpers for widget tests on a private virtual desktop: the Qt application,
// synthetic input, shell tools (xdotool, xsetroot) and screen pixels.
#pragma once

#include <QEvent>
#include <QImage>
#include <QPoint>
#include <QRect>

#include <functional>
#include <string>

class QWidget;

namespace kelvane::test {

struct CommandResult {
    int exit_code = -1;
    std::string out;  // standard output, surrounding white space removed
};

// How long a window may take to be exposed or activated. The default of
// QTest's waits (5 s) is too short under the sanitizers on a loaded machine;
// this only ends a hung test.
inline constexpr int kWindowWaitMs = 30000;

// Runs `command` with /bin/sh and waits for it (at most 20 s).
CommandResult run_command(const std::string& command);

// Processes events until `condition` holds; false when `timeout_ms` passed
// first. The default only ends a hung test: a loaded machine is slow.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 20000);

// Delivers a mouse event to `target` as the window system would, with the
// pointer at `global` (desktop coordinates). Returns whether it was accepted.
bool send_mouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button,
                Qt::MouseButtons buttons);

// Delivers one wheel event over `target`. Returns whether it was accepted.
bool send_wheel(QWidget* target, int delta_y, int delta_x = 0);

// The desktop as shown on screen inside `area`.
QImage grab_desktop(const QRect& area);

// Moves the X window `id` one pixel right through the window manager and
// returns once it stands there (false after `timeout_ms`). The window manager
// handles requests in order, so by then it has acted on everything asked of
// it before: a marker to wait for before checking that it did nothing.
bool nudge_through_window_manager(const std::string& id, int timeout_ms = 20000);
// The same for one of this program's windows, and returns once this program
// has seen the move too: every event the window system sent it before then
// (activation, focus) has been handled.
bool nudge_through_window_manager(QWidget& window, int timeout_ms = 20000);

// The window the window manager reports as active (xdotool), or empty.
std::string active_window();
// The X window holding the keyboard focus (xdotool), or empty.
std::string focus_window();

}  // namespace kelvane::test
