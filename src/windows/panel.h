// The base of the small floating windows: a translucent blue rounded panel
// that is dragged with the left button and never takes activation or focus.
#pragma once

#include <QColor>
#include <QPoint>
#include <QWidget>

#include <optional>

namespace kelvane {

// Window flags of every floating window: frameless, above normal windows,
// no taskbar button. On X11 the window also refuses focus, so neither a show
// nor a click moves activation under a window manager.
Qt::WindowFlags floating_window_flags();

// How the panel is painted on this desktop. With a compositing manager the
// fill is the translucent blue itself; without one a translucent window would
// show as a near-black box, so the fill is that blue blended over white,
// opaque, and a window mask cuts the rounded corners.
struct PanelLook {
    QColor fill;
    bool translucent = true;
};
PanelLook panel_look();

class RoundedPanel : public QWidget {
    Q_OBJECT
public:
    explicit RoundedPanel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Window mask for the opaque look; none when translucency does the shape.
    void _update_shape();
};

class DragPanel : public RoundedPanel {
    Q_OBJECT
public:
    explicit DragPanel(QWidget* parent = nullptr);

    bool is_dragging() const { return _dragging; }

signals:
    // Top-left corner in desktop coordinates once a drag has ended.
    void position_changed(int x, int y);

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool nativeEvent(const QByteArray& event_type, void* message, long* result) override;

private:
    void _apply_noactivate();

    std::optional<QPoint> _press_pos;
    std::optional<QPoint> _press_window_pos;
    bool _dragging = false;
};

}  // namespace kelvane
