#include "windows/overlay.h"

#include "base/text.h"
#include "windows/screens.h"

#include <nlohmann/json.hpp>

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVector>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace kelvane {

namespace {

const char* const LABEL_STYLE = "color:#FFFFFF; background:transparent;";
const char* const ARROW_STYLE = "color:#FFFFFF; background:transparent; font-size:12px;";

// Farther than any desktop reaches; beyond it a stored coordinate is junk
// that would overflow the window geometry.
constexpr std::int64_t MAX_COORDINATE = QWIDGETSIZE_MAX;

std::optional<int> bounded(std::int64_t v) {
    if (v < -MAX_COORDINATE || v > MAX_COORDINATE) return std::nullopt;
    return static_cast<int>(v);
}

// Optional sign and ASCII digits, white space around them allowed.
std::optional<int> whole_number_in_text(const std::string& raw) {
    const std::string text = trim_unicode(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > MAX_COORDINATE) return std::nullopt;
    }
    return bounded(negative ? -value : value);
}

std::optional<int> coordinate(const nlohmann::ordered_json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(MAX_COORDINATE)) return std::nullopt;
        return static_cast<int>(u);
    }
    if (v.is_number_integer()) return bounded(v.get<std::int64_t>());
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(MAX_COORDINATE)) return std::nullopt;
        return static_cast<int>(d);
    }
    if (v.is_string()) return whole_number_in_text(v.get<std::string>());
    return std::nullopt;
}

QString trimmed_unicode(const QString& text) {
    const QVector<uint> chars = text.toUcs4();
    const std::u32string code_points(chars.begin(), chars.end());
    const std::u32string_view kept = trim_code_points(code_points);
    return QString::fromUcs4(kept.data(), static_cast<int>(kept.size()));
}

int code_point_count(const QString& text) {
    return text.toUcs4().size();
}

QLabel* make_arrow(const QString& mark, QWidget* parent) {
    auto* arrow = new QLabel(mark, parent);
    arrow->setStyleSheet(QString::fromLatin1(ARROW_STYLE));
    arrow->setAlignment(Qt::AlignCenter);
    arrow->setFixedWidth(ARROW_W);
    arrow->setCursor(Qt::PointingHandCursor);
    arrow->hide();
    return arrow;
}

}  // namespace

std::optional<QPoint> parse_overlay_pos(const nlohmann::ordered_json& value) {
    if (!value.is_array() || value.size() != 2) return std::nullopt;
    const std::optional<int> x = coordinate(value[0]);
    const std::optional<int> y = coordinate(value[1]);
    if (!x || !y) return std::nullopt;
    return QPoint(*x, *y);
}

OverlayWidget::OverlayWidget(QWidget* parent) : DragPanel(parent) {
    setWindowFlags(floating_window_flags());
    setAttribute(Qt::WA_TranslucentBackground);

    QFont box_font(QStringLiteral("Microsoft YaHei"), 9);
    box_font.setBold(true);
    setFont(box_font);

    _measure_font();

    _full_text.clear();
    _offset = 0;
    _status.clear();

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(PAD_X, PAD_Y, PAD_X, PAD_Y);
    row->setSpacing(LAYOUT_SPACING);

    _label = new QLabel(this);
    _label->setObjectName(QStringLiteral("text"));
    _label->setStyleSheet(QString::fromLatin1(LABEL_STYLE));
    _label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Answers are model output: shown as typed, never interpreted as markup.
    _label->setTextFormat(Qt::PlainText);
    // The label takes exactly the width left beside the arrows; a long status
    // is cut at its right edge instead of widening the box.
    _label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(_label);

    _arrow_left = make_arrow(QString(QChar(0x2039)), this);  // ‹
    _arrow_left->setObjectName(QStringLiteral("arrow_left"));
    row->addWidget(_arrow_left);
    _arrow_right = make_arrow(QString(QChar(0x203A)), this);  // ›
    _arrow_right->setObjectName(QStringLiteral("arrow_right"));
    row->addWidget(_arrow_right);

    _arrow_left->installEventFilter(this);
    _arrow_right->installEventFilter(this);

    _repeat_dir = 0;
    _repeat_timer = new QTimer(this);
    _repeat_timer->setInterval(REPEAT_INTERVAL_MS);
    _repeat_timer->setSingleShot(false);
    connect(_repeat_timer, &QTimer::timeout, this, &OverlayWidget::_on_arrow_repeat);

    // A box left on a monitor that was unplugged or switched off would show
    // every later answer where nobody can see it. Queued: the desktop's
    // other screens are brought up to date after the removal is announced.
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &OverlayWidget::_keep_in_sight,
            Qt::QueuedConnection);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, &OverlayWidget::_watch_screen);
    // A monitor that comes up may be the one the stored place is on.
    connect(qGuiApp, &QGuiApplication::screenAdded, this, &OverlayWidget::_keep_in_sight, Qt::QueuedConnection);
    for (QScreen* screen : QGuiApplication::screens()) _watch_screen(screen);
    connect(this, &DragPanel::position_changed, this, [this] { _stored_out_of_sight.reset(); });

    _relayout();
}

void OverlayWidget::_watch_screen(QScreen* screen) {
    // A monitor that shrinks or moves can leave the box beyond its edge too.
    connect(screen, &QScreen::geometryChanged, this, &OverlayWidget::_keep_in_sight, Qt::QueuedConnection);
}

void OverlayWidget::_keep_in_sight() {
    // A box in the user's hand goes where the pointer takes it.
    if (is_dragging()) return;
    if (_stored_out_of_sight && mostly_on_a_screen(QRect(*_stored_out_of_sight, size()))) {
        move(*_stored_out_of_sight);
        _stored_out_of_sight.reset();
        return;
    }
    if (!mostly_on_a_screen(geometry())) move_to_default();
}

void OverlayWidget::_measure_font() {
    const QFontMetrics metrics(font());
    _char_full_w = std::max(metrics.horizontalAdvance(QString(QChar(0x6D4B))), 1);  // 测
    _line_h = metrics.height();
}

void OverlayWidget::changeEvent(QEvent* event) {
    DragPanel::changeEvent(event);
    // The font resolves anew on a monitor of another scale: the view must
    // stay six of its characters wide and a line of it high.
    if (event->type() == QEvent::FontChange && _label) {
        _measure_font();
        _render();
    }
}

void OverlayWidget::show_answer(const std::optional<QString>& text) {
    if (text) {
        _full_text = trimmed_unicode(*text);
        _offset = 0;
    }
    _status.clear();
    _render();
    _show_and_announce();
}

void OverlayWidget::show_status(const QString& text) {
    _status = text;
    _render();
    _show_and_announce();
}

void OverlayWidget::_show_and_announce() {
    show();
    raise();
    emit visibility_changed();
}

void OverlayWidget::restore_pos(const nlohmann::ordered_json& value) {
    _stored_out_of_sight.reset();
    if (const std::optional<QPoint> stored = parse_overlay_pos(value)) {
        move(*stored);
        // A place on a monitor that is gone gives way to the default place
        // until that monitor comes back; the stored value stays as it is
        // until the user drags the box.
        if (!mostly_on_a_screen(geometry())) {
            _stored_out_of_sight = stored;
            move_to_default();
        }
        return;
    }
    move_to_default();
}

void OverlayWidget::move_to_default() {
    move(_bottom_right_pos(width(), height(), PLACEMENT_DISTANCE));
}

void OverlayWidget::_render() {
    if (!_status.isEmpty()) {
        _label->setText(_status);
        _arrow_left->hide();
        _arrow_right->hide();
    } else if (_full_text.isEmpty()) {
        _label->clear();
        _arrow_left->hide();
        _arrow_right->hide();
    } else {
        const QString slice = _visible_slice();
        _label->setText(slice);
        _arrow_left->setVisible(_offset > 0);
        _arrow_right->setVisible(_offset + code_point_count(slice) < code_point_count(_full_text));
    }
    _relayout();
}

QString OverlayWidget::_visible_slice() const {
    if (_full_text.isEmpty()) return {};
    const QVector<uint> chars = _full_text.toUcs4();
    const QFontMetrics metrics(font());
    const int limit = _char_full_w * VISIBLE_FULL_CHARS;
    int sum = 0;
    int taken = 0;
    for (int i = _offset; i < chars.size(); ++i) {
        const int w = metrics.horizontalAdvance(QString::fromUcs4(&chars[i], 1));
        // The first character is always taken, even one wider than the limit.
        if (taken > 0 && sum + w > limit) break;
        ++taken;
        sum += w;
        if (sum >= limit) break;
    }
    return QString::fromUcs4(chars.constData() + std::min(_offset, chars.size()), taken);
}

void OverlayWidget::_relayout() {
    // The arrows count by their own setting, so a render made while the box
    // is hidden already sizes it for the arrows it will show.
    int width = 2 * PAD_X + _char_full_w * VISIBLE_FULL_CHARS;
    for (const QLabel* arrow : {_arrow_left, _arrow_right})
        if (!arrow->isHidden()) width += ARROW_W + LAYOUT_SPACING;
    const int height = 2 * PAD_Y + _line_h + 2;
    setFixedSize(width, height);
}

void OverlayWidget::_scroll(int direction) {
    if (_full_text.isEmpty()) return;
    const int length = code_point_count(_full_text);
    int target = _offset + SCROLL_STEP * direction;
    if (target < 0) target = 0;
    // The bound is the last character, not the start of the last full view.
    if (target > length - 1) target = std::max(0, length - 1);
    if (target == _offset) return;
    _offset = target;
    _render();
}

bool OverlayWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _arrow_left && watched != _arrow_right) return DragPanel::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:  // the second press of a quick double click
        _repeat_dir = watched == _arrow_left ? -1 : +1;
        _scroll(_repeat_dir);
        _repeat_timer->start();
        return true;
    case QEvent::MouseButtonRelease:
    case QEvent::Leave:
        _stop_repeat();
        return true;
    default:
        return DragPanel::eventFilter(watched, event);
    }
}

void OverlayWidget::_on_arrow_repeat() {
    if (_repeat_dir != 0) _scroll(_repeat_dir);
}

void OverlayWidget::_stop_repeat() {
    _repeat_timer->stop();
    _repeat_dir = 0;
}

void OverlayWidget::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        hide();
        break;
    case Qt::Key_Left:
        _scroll(-1);
        break;
    case Qt::Key_Right:
        _scroll(+1);
        break;
    default:
        DragPanel::keyPressEvent(event);
        return;
    }
    event->accept();
}

void OverlayWidget::wheelEvent(QWheelEvent* event) {
    if (_full_text.isEmpty()) {
        DragPanel::wheelEvent(event);
        return;
    }
    // One step per event, whatever its size; turning the wheel away from the
    // user moves towards the end of the text.
    const int dy = event->angleDelta().y();
    if (dy > 0) _scroll(+1);
    else if (dy < 0) _scroll(-1);
    event->accept();
}

void OverlayWidget::hideEvent(QHideEvent* event) {
    // A hide in the middle of a press on an arrow gets no release; the hidden
    // answer must not keep scrolling.
    _stop_repeat();
    setCursor(Qt::ArrowCursor);
    emit visibility_changed();
    DragPanel::hideEvent(event);
}

}  // namespace kelvane
