#include "windows/screens.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace kelvane {

QScreen* _active_screen() {
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) return screen;
    return QGuiApplication::primaryScreen();
}

QPoint _bottom_right_pos(int w, int h, int dy) {
    QScreen* screen = _active_screen();
    if (!screen) return {0, 0};
    QRect g = screen->availableGeometry();
    return {g.right() - w - 20, g.bottom() - h - dy};
}

}  // namespace kelvane
