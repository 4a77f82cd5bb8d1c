// Where the small windows go: the screen under the pointer and its
// bottom-right corner.
#pragma once

#include <QPoint>
#include <QRect>
#include <QVector>

class QScreen;

namespace kelvane {

// The screen under the mouse pointer, else the primary screen.
QScreen* _active_screen();

// Top-left corner for a w × h window in the bottom-right corner of the
// active screen's available geometry: x = right − w − 20, y = bottom − h − dy,
// right and bottom being the last pixel column and row inside.
QPoint _bottom_right_pos(int w, int h, int dy = 20);

// True when at least half of `box`'s area lies on the given screens taken
// together (a box across two monitors counts the part on each).
bool mostly_on_screens(const QRect& box, const QVector<QRect>& screens);

// The same for the screens connected now.
bool mostly_on_a_screen(const QRect& box);

}  // namespace kelvane
