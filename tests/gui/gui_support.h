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

// Runs `command` with /bin/sh and waits for it (at most 20 s).
CommandResult run_command(const std::string& command);

// Processes events until `condition` holds; false when `timeout_ms` passed first.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 3000);

// Delivers a mouse event to `target` as the window system would, with the
// pointer at `global` (desktop coordinates). Returns whether it was accepted.
bool send_mouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button,
                Qt::MouseButtons buttons);

// Delivers one wheel event over `target`. Returns whether it was accepted.
bool send_wheel(QWidget* target, int delta_y, int delta_x = 0);

// The desktop as shown on screen inside `area`.
QImage grab_desktop(const QRect& area);

// The window the window manager reports as active (xdotool), or empty.
std::string active_window();
// The X window holding the keyboard focus (xdotool), or empty.
std::string focus_window();

}  // namespace kelvane::test
