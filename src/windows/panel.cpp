#include "windows/panel.h"

#include "base/road_marks.h"
#include "platform/platform.h"

#include <QBitmap>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cstdint>

namespace kelvane {

namespace {

const QColor BG_COLOR(42, 107, 255, 50);
constexpr qreal RADIUS = 8;

// `colour` painted over opaque white, as the compositor would show it there.
QColor blended_over_white(const QColor& colour) {
    const int a = colour.alpha();
    auto channel = [a](int c) { return (c * a + 255 * (255 - a) + 127) / 255; };
    return QColor(channel(colour.red()), channel(colour.green()), channel(colour.blue()));
}

}  // namespace

Qt::WindowFlags floating_window_flags() {
    Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool;
    if (platform::toolkit_flag_refuses_focus()) flags |= Qt::WindowDoesNotAcceptFocus;
    // Unmanaged (override-redirect): placed by the program, never focused.
    if (platform::floating_windows_bypass_manager()) flags |= Qt::X11BypassWindowManagerHint;
    return flags;
}

PanelLook panel_look() {
    if (platform::compositing_available()) return {BG_COLOR, true};
    return {blended_over_white(BG_COLOR), false};
}

RoundedPanel::RoundedPanel(QWidget* parent) : QWidget(parent) {}

void RoundedPanel::paintEvent(QPaintEvent*) {
    road::mark("box painted");
    const PanelLook look = panel_look();
    QPainter painter(this);
    if (!look.translucent) {
        // The mask gives the shape; antialiased edges would show dark here.
        painter.fillRect(rect(), look.fill);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, width(), height()), RADIUS, RADIUS);
    painter.fillPath(path, look.fill);
}

void RoundedPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _update_shape();
    // Moved to a monitor of another scale, the window can be given the
    // system's suggested size, past its fixed one; the panels keep theirs.
    if (minimumSize() == maximumSize() && event->size() != minimumSize())
        QMetaObject::invokeMethod(this, [this] {
            if (minimumSize() == maximumSize() && size() != minimumSize()) resize(minimumSize());
        }, Qt::QueuedConnection);
}

void RoundedPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _update_shape();
}

void RoundedPanel::_update_shape() {
    if (panel_look().translucent) {
        if (!mask().isEmpty()) clearMask();
        return;
    }
    QBitmap shape(size());
    shape.fill(Qt::color0);
    QPainter painter(&shape);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(QRectF(0, 0, width(), height()), RADIUS, RADIUS);
    painter.end();
    setMask(shape);
}

DragPanel::DragPanel(QWidget* parent) : RoundedPanel(parent) {
    _press_pos.reset();
    _press_window_pos.reset();
    _dragging = false;
    // Nothing here may create the native window: the derived window first
    // asks for a translucent background, which only a window created after
    // that request gets.
    setAttribute(Qt::WA_ShowWithoutActivating);
}

void DragPanel::showEvent(QShowEvent* event) {
    RoundedPanel::showEvent(event);
    _apply_noactivate();
}

void DragPanel::_apply_noactivate() {
    // A failure leaves the window merely activatable by clicks; the show
    // itself stays non-activating, so nothing is reported.
    platform::make_non_activating(static_cast<std::uintptr_t>(winId()));
}

bool DragPanel::nativeEvent(const QByteArray& event_type, void* message, long* result) {
    // A click that activated the panel would take activation from the
    // foreground program; under Wine it also remaps the window, which ends
    // the drag after its first step.
    if (platform::refuse_click_activation(event_type.constData(), message, result)) return true;
    return RoundedPanel::nativeEvent(event_type, message, result);
}

void DragPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _press_pos = event->globalPos();
        _press_window_pos = pos();
        _dragging = true;
        setCursor(Qt::SizeAllCursor);
    }
    RoundedPanel::mousePressEvent(event);
}

void DragPanel::mouseMoveEvent(QMouseEvent* event) {
    // Desktop coordinates, so the window moving under the pointer does not
    // feed back into the offset.
    if (_dragging && _press_pos && _press_window_pos)
        move(*_press_window_pos + (event->globalPos() - *_press_pos));
    RoundedPanel::mouseMoveEvent(event);
}

void DragPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (_dragging) {
        _dragging = false;
        _press_pos.reset();
        setCursor(Qt::ArrowCursor);
        emit position_changed(x(), y());
    }
    RoundedPanel::mouseReleaseEvent(event);
}

}  // namespace kelvane
