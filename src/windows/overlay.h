// The answer box: six full-width characters of an answer or a status text,
// scrolled sideways, dragged anywhere, never activated.
#pragma once

#include "windows/panel.h"

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <optional>

class QLabel;
class QScreen;
class QTimer;

namespace kelvane {

inline constexpr int PAD_X = 8;                // left and right inner margin
inline constexpr int PAD_Y = 4;                // top and bottom inner margin
inline constexpr int VISIBLE_FULL_CHARS = 6;   // text area width in full-width characters
inline constexpr int ARROW_W = 14;             // width of each scroll arrow
inline constexpr int LAYOUT_SPACING = 2;       // between neighbouring children
inline constexpr int SCROLL_STEP = 5;          // characters per scroll step
inline constexpr int REPEAT_INTERVAL_MS = 110; // steps while an arrow is held
inline constexpr int PLACEMENT_DISTANCE = 20;  // default place: gap to the screen corner

// The top-left corner held in a stored "overlay_pos" value: an array of
// exactly two elements that are numbers (fraction dropped towards zero) or
// texts of whole decimal numbers. Nothing for any other value, and for a
// coordinate beyond what a window position can hold.
std::optional<QPoint> parse_overlay_pos(const nlohmann::ordered_json& value);

class OverlayWidget : public DragPanel {
    Q_OBJECT
public:
    explicit OverlayWidget(QWidget* parent = nullptr);

    // With a text: store it trimmed and show it from its first character.
    // Without: show the stored answer again where it was left.
    void show_answer(const std::optional<QString>& text = std::nullopt);
    // Shows a status over the stored answer, which stays underneath.
    void show_status(const QString& text);
    // Moves to a stored position (null: none stored), else to the default
    // place; also to the default place when less than half of the box would
    // lie on the screens connected now, until a monitor that comes up before
    // the user drags the box takes it there after all. Nothing is stored for
    // these moves.
    void restore_pos(const nlohmann::ordered_json& value);
    void move_to_default();

    bool has_answer() const { return !_full_text.isEmpty(); }
    const QString& full_text() const { return _full_text; }
    const QString& status() const { return _status; }
    int offset() const { return _offset; }
    int char_full_width() const { return _char_full_w; }
    int line_height() const { return _line_h; }

signals:
    // After every show_answer and show_status, and at every hide (when the
    // box already reports itself hidden).
    void visibility_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void _measure_font();
    void _relayout();
    QString _visible_slice() const;
    void _render();
    void _scroll(int direction);
    void _on_arrow_repeat();
    void _stop_repeat();
    void _show_and_announce();
    void _watch_screen(QScreen* screen);
    void _keep_in_sight();

    int _char_full_w = 1;
    int _line_h = 0;
    QString _full_text;
    int _offset = 0;  // in code points
    QString _status;
    QLabel* _label = nullptr;
    QLabel* _arrow_left = nullptr;
    QLabel* _arrow_right = nullptr;
    int _repeat_dir = 0;
    QTimer* _repeat_timer = nullptr;
    // A stored place not on any screen yet (its monitor is off, or not
    // announced yet at start); dropped by a drag.
    std::optional<QPoint> _stored_out_of_sight;
};

}  // namespace kelvane
