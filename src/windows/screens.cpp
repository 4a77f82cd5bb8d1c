#include "windows/screens.h"

#include <QCursor>
#include <QGuiApplication>
#include <QRegion>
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

bool mostly_on_screens(const QRect& box, const QVector<QRect>& screens) {
    if (box.isEmpty()) return true;
    // A region, so that mirrored monitors showing the same area count it once.
    QRegion covered;
    for (const QRect& screen : screens) covered += screen.intersected(box);
    qint64 on_screen = 0;
    for (const QRect& part : covered) on_screen += qint64(part.width()) * part.height();
    return 2 * on_screen >= qint64(box.width()) * box.height();
}

bool mostly_on_a_screen(const QRect& box) {
    QVector<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) screens.append(screen->geometry());
    return mostly_on_screens(box, screens);
}

}  // namespace kelvane
