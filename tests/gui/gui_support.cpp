#include "gui_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

namespace kelvane::test {

CommandResult run_command(const std::string& command) {
    QProcess process;
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromStdString(command)});
    CommandResult result;
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed().toStdString();
    return result;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout_ms) return false;
        QTest::qWait(10);
    }
    return true;
}

bool send_mouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
    QMouseEvent event(type, target->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
    QSpontaneKeyEvent::setSpontaneous(&event);
    qApp->notify(target, &event);
    return event.isAccepted();
}

bool send_wheel(QWidget* target, int delta_y, int delta_x) {
    const QPoint local = target->rect().center();
    QWheelEvent event(local, target->mapToGlobal(local), QPoint(), QPoint(delta_x, delta_y), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Only wheel events from the window system travel up to the parents;
    // sendEvent() would mark it as the program's own.
    QSpontaneKeyEvent::setSpontaneous(&event);
    qApp->notify(target, &event);
    return event.isAccepted();
}

QImage grab_desktop(const QRect& area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

namespace {

std::string position_of(const std::string& id) {
    const CommandResult r = run_command("xdotool getwindowgeometry --shell " + id);
    std::string position;
    for (const char* key : {"X=", "Y="}) {
        const auto at = r.out.find(key);
        if (at == std::string::npos) return {};
        position += r.out.substr(at, r.out.find('\n', at) - at) + " ";
    }
    return position;
}

}  // namespace

bool nudge_through_window_manager(const std::string& id, int timeout_ms) {
    const std::string before = position_of(id);
    if (before.empty()) return false;
    // xdotool moves by a relative amount with "x" and "y" given as offsets
    // from the window's current place.
    if (run_command("xdotool windowmove --relative " + id + " 1 0").exit_code != 0) return false;
    return wait_until([&] { return position_of(id) != before; }, timeout_ms);
}

bool nudge_through_window_manager(QWidget& window, int timeout_ms) {
    const QPoint before = window.pos();
    return nudge_through_window_manager(std::to_string(window.winId()), timeout_ms) &&
           wait_until([&] { return window.pos() != before; }, timeout_ms);
}

std::string active_window() {
    return run_command("xdotool getactivewindow 2>/dev/null").out;
}

std::string focus_window() {
    return run_command("xdotool getwindowfocus -f 2>/dev/null").out;
}

}  // namespace kelvane::test
