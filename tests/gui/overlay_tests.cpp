// The answer box: layout and widths from the real font, slices by code
// point, scrolling by wheel, key and arrow (with its hold repeat), status
// over a stored answer, the visibility signal, and placement.
#include "gui_support.h"
#include "windows/overlay.h"
#include "windows/screens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Positions in failure messages as numbers, not bytes.
inline void PrintTo(const QPoint& p, std::ostream* os) {
    *os << "(" << p.x() << ", " << p.y() << ")";
}

namespace kelvane {
namespace {

using nlohmann::ordered_json;
using test::nudge_through_window_manager;
using test::send_mouse;
using test::send_wheel;
using test::wait_until;

QString from_code_points(const std::u32string& s) {
    return QString::fromUcs4(reinterpret_cast<const uint*>(s.data()), int(s.size()));
}

class Overlay : public ::testing::Test {
protected:
    OverlayWidget box;

    QLabel* text() const { return box.findChild<QLabel*>(QStringLiteral("text")); }
    QLabel* left() const { return box.findChild<QLabel*>(QStringLiteral("arrow_left")); }
    QLabel* right() const { return box.findChild<QLabel*>(QStringLiteral("arrow_right")); }
    bool left_shown() const { return !left()->isHidden(); }
    bool right_shown() const { return !right()->isHidden(); }
    int c() const { return box.char_full_width(); }
    // Margins of 8 and six full-width characters; each arrow adds its 14
    // pixels and one spacing of 2.
    int base_width() const { return 2 * 8 + 6 * c(); }
    int width_with_arrows(int arrows) const { return base_width() + arrows * 16; }
    int advance(uint code_point) const {
        return QFontMetrics(box.font()).horizontalAdvance(QString::fromUcs4(&code_point, 1));
    }
    QTimer* repeat_timer() const { return box.findChild<QTimer*>(); }
    // Returns once a timer like the arrow's repeat timer, started now, has
    // fired twice: the event loop runs expired timers in order, so a repeat
    // still going would have stepped before that.
    void let_two_repeat_intervals_pass() {
        QTimer marker;
        marker.setInterval(repeat_timer()->interval());
        int fired = 0;
        QObject::connect(&marker, &QTimer::timeout, [&] { ++fired; });
        marker.start();
        ASSERT_TRUE(wait_until([&] { return fired >= 2; }));
    }
};

TEST_F(Overlay, TakesTheBoldNinePointInterfaceFontAndMeasuresWithIt) {
    const QFont f = box.font();
    EXPECT_EQ(f.family(), QStringLiteral("Microsoft YaHei"));
    EXPECT_EQ(f.pointSize(), 9);
    EXPECT_TRUE(f.bold());
    // The name resolves (here through the substitution) to a font that
    // has the Chinese glyphs itself.
    EXPECT_TRUE(QFontInfo(f).bold());
    const QFontMetrics m(f);
    EXPECT_TRUE(m.inFont(QChar(0x6D4B))) << QFontInfo(f).family().toStdString();
    EXPECT_EQ(c(), m.horizontalAdvance(QStringLiteral("测")));
    EXPECT_GT(c(), 1);
    EXPECT_EQ(box.line_height(), m.height());
    EXPECT_EQ(text()->font(), f) << "the text label inherits the box font";
}

TEST_F(Overlay, IsBuiltAsTextThenLeftThenRightArrow) {
    auto* row = qobject_cast<QHBoxLayout*>(box.layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->contentsMargins(), QMargins(8, 4, 8, 4));
    EXPECT_EQ(row->spacing(), 2);
    ASSERT_EQ(row->count(), 3);
    EXPECT_EQ(row->itemAt(0)->widget(), text());
    EXPECT_EQ(row->itemAt(1)->widget(), left());
    EXPECT_EQ(row->itemAt(2)->widget(), right());

    EXPECT_EQ(text()->styleSheet(), QStringLiteral("color:#FFFFFF; background:transparent;"));
    EXPECT_EQ(text()->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_TRUE(text()->text().isEmpty());
    EXPECT_EQ(left()->text(), QString(QChar(0x2039)));
    EXPECT_EQ(right()->text(), QString(QChar(0x203A)));
    for (QLabel* arrow : {left(), right()}) {
        EXPECT_EQ(arrow->styleSheet(), QStringLiteral("color:#FFFFFF; background:transparent; font-size:12px;"));
        EXPECT_EQ(arrow->alignment(), Qt::AlignCenter);
        EXPECT_EQ(arrow->minimumWidth(), 14);
        EXPECT_EQ(arrow->maximumWidth(), 14);
        EXPECT_EQ(arrow->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_TRUE(arrow->isHidden());
    }
    auto* timer = box.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 110);
    EXPECT_FALSE(timer->isSingleShot());
    EXPECT_FALSE(timer->isActive());
    // Created hidden, at the fixed size of an empty box.
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(box.minimumSize(), QSize(base_width(), 2 * 4 + box.line_height() + 2));
    EXPECT_EQ(box.maximumSize(), box.minimumSize());
}

TEST_F(Overlay, SixFullWidthCharactersFitWithoutArrows) {
    box.show_answer(QStringLiteral("一二三四五六"));
    EXPECT_EQ(text()->text(), QStringLiteral("一二三四五六"));
    EXPECT_FALSE(left_shown());
    EXPECT_FALSE(right_shown());
    EXPECT_EQ(box.width(), base_width());
    EXPECT_EQ(box.height(), 2 * 4 + box.line_height() + 2);
}

TEST_F(Overlay, AFontResolvedAnewForAnotherScaleIsMeasuredAgain) {
    // On a monitor at 150 % the box's font resolves to half as many pixels
    // again; the box must still show six whole characters, and whole lines.
    box.show_answer(QStringLiteral("一二三四五六七八九十"));
    const int before = c();
    QFont larger = box.font();
    larger.setPointSizeF(larger.pointSizeF() * 1.5);
    box.setFont(larger);
    const QFontMetrics m(larger);
    EXPECT_EQ(c(), m.horizontalAdvance(QStringLiteral("测")));
    EXPECT_GT(c(), before);
    EXPECT_EQ(box.line_height(), m.height());
    EXPECT_EQ(text()->text(), QStringLiteral("一二三四五六"));
    EXPECT_EQ(box.width(), width_with_arrows(1));
    EXPECT_EQ(box.height(), 2 * 4 + m.height() + 2);
    EXPECT_GE(text()->height(), m.height()) << "a line must not be clipped";
    // The step of five still reaches every character.
    box.show_answer();
    QTest::keyClick(&box, Qt::Key_Right);
    EXPECT_EQ(text()->text(), QStringLiteral("六七八九十"));
}

TEST_F(Overlay, ShowsAnswersAsPlainTextNeverAsMarkup) {
    box.show_answer(QStringLiteral("<b>A</b>"));
    EXPECT_EQ(text()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(text()->text().startsWith(QStringLiteral("<b>")));
}

// Seven full-width characters, stepped forward three times by each means.
enum class Means { Wheel, Key, Arrow };

class SevenCharacters : public Overlay, public ::testing::WithParamInterface<Means> {
protected:
    void step(int direction) {
        switch (GetParam()) {
        case Means::Wheel:
            send_wheel(&box, direction > 0 ? 120 : -120);
            break;
        case Means::Key:
            QTest::keyClick(&box, direction > 0 ? Qt::Key_Right : Qt::Key_Left);
            break;
        case Means::Arrow: {
            QLabel* arrow = direction > 0 ? right() : left();
            const QPoint at = arrow->mapToGlobal(arrow->rect().center());
            send_mouse(arrow, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
            send_mouse(arrow, QEvent::MouseButtonRelease, at, Qt::LeftButton, {});
            break;
        }
        }
    }
};

TEST_P(SevenCharacters, ScrollFiveThenToTheLastCharacterThenStop) {
    box.show_answer(QStringLiteral("一二三四五六七"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, ::kelvane::test::kWindowWaitMs));
    struct View {
        int offset;
        QString text;
        bool left, right;
    };
    const View views[] = {
        {0, QStringLiteral("一二三四五六"), false, true},
        {5, QStringLiteral("六七"), true, false},
        {6, QStringLiteral("七"), true, false},
        {6, QStringLiteral("七"), true, false},
    };
    for (int i = 0; i < 4; ++i) {
        if (i > 0) step(+1);
        const View& v = views[i];
        EXPECT_EQ(box.offset(), v.offset) << "after " << i << " steps";
        EXPECT_EQ(text()->text(), v.text) << "after " << i << " steps";
        EXPECT_EQ(left_shown(), v.left) << "after " << i << " steps";
        EXPECT_EQ(right_shown(), v.right) << "after " << i << " steps";
        EXPECT_EQ(box.width(), width_with_arrows(int(v.left) + int(v.right))) << "after " << i << " steps";
    }
    step(-1);
    EXPECT_EQ(box.offset(), 1);
    EXPECT_EQ(text()->text(), QStringLiteral("二三四五六七"));
    step(-1);
    EXPECT_EQ(box.offset(), 0);
    EXPECT_FALSE(left_shown());
    EXPECT_TRUE(right_shown());
    EXPECT_FALSE(box.is_dragging());
}

INSTANTIATE_TEST_SUITE_P(Means, SevenCharacters, ::testing::Values(Means::Wheel, Means::Key, Means::Arrow));

TEST_F(Overlay, ShortAnswersScrollToTheirLastCharacter) {
    box.show_answer(QStringLiteral("是的"));
    QTest::keyClick(&box, Qt::Key_Right);
    EXPECT_EQ(box.offset(), 1);
    EXPECT_EQ(text()->text(), QStringLiteral("的"));
    EXPECT_TRUE(left_shown());
    EXPECT_FALSE(right_shown());
    QTest::keyClick(&box, Qt::Key_Left);
    EXPECT_EQ(box.offset(), 0);
    EXPECT_FALSE(left_shown());

    box.show_answer(QStringLiteral("是"));
    for (int key : {Qt::Key_Right, Qt::Key_Left}) {
        QTest::keyClick(&box, Qt::Key(key));
        EXPECT_EQ(box.offset(), 0);
        EXPECT_EQ(text()->text(), QStringLiteral("是"));
    }
}

TEST_F(Overlay, ABackwardStepClampsAtZeroAndAStepThatMovesNothingRendersNothing) {
    box.show_answer(QStringLiteral("一二三四"));
    QTest::keyClick(&box, Qt::Key_Right);
    EXPECT_EQ(box.offset(), 3);
    QTest::keyClick(&box, Qt::Key_Left);
    EXPECT_EQ(box.offset(), 0);

    // A render would put the slice back over this marker.
    text()->setText(QStringLiteral("marker"));
    QTest::keyClick(&box, Qt::Key_Left);
    EXPECT_EQ(text()->text(), QStringLiteral("marker"));
    QTest::keyClick(&box, Qt::Key_Right);
    EXPECT_EQ(text()->text(), QStringLiteral("四"));
}

TEST_F(Overlay, LatinLettersFitMoreThanSixPerView) {
    const QString answer = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    box.show_answer(answer);
    const QString shown = text()->text();
    EXPECT_GT(shown.size(), 6);
    EXPECT_TRUE(answer.startsWith(shown));
    int sum = 0;
    for (uint letter : shown.toUcs4()) sum += advance(letter);
    EXPECT_LE(sum, 6 * c());
    if (sum < 6 * c()) {
        EXPECT_GT(sum + advance(answer.at(shown.size()).unicode()), 6 * c());
    }
}

// Walks a long mixed answer to its end and checks every view against the
// slicing rule, measured with the box's own font.
TEST_F(Overlay, LongMixedAnswerIsCutPerCodePointAtTheWidthOfSixFullCharacters) {
    const std::u32string answer =
        U"答案是B，因为3x+2=11所以x=3。Therefore the answer is B（选项二）and 𠀀😀 too: "
        U"WWWW iiii 中文 mixed 一二三四五六七八九十.";
    const QString full = from_code_points(answer);
    box.show_answer(full);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, ::kelvane::test::kWindowWaitMs));
    const int limit = 6 * c();

    int views = 0;
    int previous = -1;
    while (box.offset() != previous) {
        previous = box.offset();
        ++views;
        const int offset = box.offset();
        const QVector<uint> shown = text()->text().toUcs4();
        ASSERT_FALSE(shown.isEmpty());
        int sum = 0;
        for (int i = 0; i < shown.size(); ++i) {
            ASSERT_LT(size_t(offset + i), answer.size());
            ASSERT_EQ(shown[i], uint(answer[offset + i])) << "view at " << offset << " is not the text from there";
            sum += advance(shown[i]);
        }
        if (shown.size() > 1) {
            EXPECT_LE(sum, limit) << "view at " << offset << " overflows";
        }
        const size_t end = size_t(offset + shown.size());
        if (end < answer.size() && sum < limit) {
            EXPECT_GT(sum + advance(uint(answer[end])), limit) << "view at " << offset << " stopped early";
        }
        EXPECT_EQ(left_shown(), offset > 0);
        EXPECT_EQ(right_shown(), end < answer.size());
        EXPECT_EQ(box.width(), width_with_arrows(int(left_shown()) + int(right_shown())));
        // The layout follows the window system's resize.
        EXPECT_TRUE(wait_until([&] { return text()->width() == limit; }))
            << "the text area is " << text()->width() << " pixels wide, not six full characters";
        send_wheel(text(), 120);
    }
    EXPECT_EQ(box.offset(), int(answer.size()) - 1);
    EXPECT_EQ(views, 1 + (int(answer.size()) - 1 + 4) / 5);
}

TEST_F(Overlay, CharactersBeyondTheBasicPlaneCountAsOne) {
    // Two characters: one outside the basic plane (two UTF-16 units), one
    // letter. One step forward reaches the last character, the letter.
    box.show_answer(from_code_points(U"𠀀a"));
    EXPECT_EQ(text()->text(), from_code_points(U"𠀀a"));
    EXPECT_FALSE(right_shown());
    send_wheel(&box, 120);
    EXPECT_EQ(box.offset(), 1);
    EXPECT_EQ(text()->text(), QStringLiteral("a"));
    send_wheel(&box, 120);
    EXPECT_EQ(box.offset(), 1);

    // Five emoji then text: the fifth step lands on "后", never inside a pair.
    box.show_answer(from_code_points(U"😀😀😀😀😀后面还有很多字"));
    send_wheel(&box, 120);
    EXPECT_EQ(box.offset(), 5);
    EXPECT_TRUE(text()->text().startsWith(QStringLiteral("后面")));
    send_wheel(&box, -120);
    const QString first = text()->text();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first.toUcs4().front(), 0x1F600u);
    EXPECT_FALSE(first.back().isHighSurrogate()) << "a pair was split at the end of the view";
}

TEST_F(Overlay, AFirstCharacterWiderThanTheViewIsStillShown) {
    QFont spaced = box.font();
    spaced.setWordSpacing(20 * c());  // a space is now wider than six full-width characters
    box.setFont(spaced);
    ASSERT_GT(advance(' '), 6 * c());
    box.show_answer(QStringLiteral("一二三四五 宽字"));
    QTest::keyClick(&box, Qt::Key_Right);
    EXPECT_EQ(box.offset(), 5);
    EXPECT_EQ(text()->text(), QStringLiteral(" "));
    EXPECT_TRUE(right_shown());
}

TEST_F(Overlay, AnswersAreTrimmedOfUnicodeWhiteSpaceAndABlankAnswerEmptiesTheBox) {
    box.show_answer(QStringLiteral("\u3000 \t答 案\u00A0\n"));
    EXPECT_EQ(box.full_text(), QStringLiteral("答 案"));
    EXPECT_TRUE(box.has_answer());

    for (const QString& blank : {QString(), QStringLiteral(" \u3000\u2028\t")}) {
        box.show_answer(QStringLiteral("一二三四五六七"));
        QTest::keyClick(&box, Qt::Key_Right);
        box.show_answer(blank);
        EXPECT_FALSE(box.has_answer());
        EXPECT_EQ(box.offset(), 0);
        EXPECT_TRUE(text()->text().isEmpty());
        EXPECT_FALSE(left_shown());
        EXPECT_FALSE(right_shown());
        EXPECT_EQ(box.width(), base_width());
        EXPECT_TRUE(box.isVisible());
    }
}

TEST_F(Overlay, StatusCoversTheStoredAnswerWhichComesBackAtItsOffset) {
    box.show_answer(QStringLiteral("一二三四五六七八九十甲乙丙丁"));
    send_wheel(&box, 120);
    ASSERT_EQ(box.offset(), 5);

    const QString long_status = QStringLiteral("失败：连接超时，请检查网络设置后重试，或者更换服务商");
    box.show_status(long_status);
    EXPECT_EQ(text()->text(), long_status) << "the whole status; the label cuts it";
    EXPECT_FALSE(left_shown());
    EXPECT_FALSE(right_shown());
    EXPECT_EQ(box.width(), base_width()) << "a status never widens the box";
    EXPECT_EQ(box.offset(), 5);
    EXPECT_TRUE(box.has_answer());
    EXPECT_TRUE(wait_until([&] { return text()->width() == 6 * c(); })) << text()->width();

    // Scrolling moves the stored answer underneath; the status stays.
    send_wheel(&box, 120);
    EXPECT_EQ(text()->text(), long_status);
    EXPECT_EQ(box.offset(), 10);

    box.show_answer();
    EXPECT_TRUE(box.status().isEmpty());
    EXPECT_EQ(box.offset(), 10);
    EXPECT_EQ(text()->text(), QStringLiteral("甲乙丙丁"));
    EXPECT_TRUE(left_shown());
}

TEST_F(Overlay, AnEmptyStatusShowsWhatIsUnderneath) {
    box.show_status(QString());
    EXPECT_TRUE(text()->text().isEmpty());
    box.show_answer(QStringLiteral("一二三四五六七"));
    box.show_status(QString());
    EXPECT_EQ(text()->text(), QStringLiteral("一二三四五六"));
    EXPECT_TRUE(right_shown());
}

TEST_F(Overlay, ShowingAgainWithoutTextAndNothingStoredGivesAnEmptyBox) {
    box.show_status(QStringLiteral("正在识别…"));
    box.show_answer();
    EXPECT_TRUE(text()->text().isEmpty());
    EXPECT_EQ(box.width(), base_width());
    EXPECT_TRUE(box.isVisible());
}

// ---- wheel ---------------------------------------------------------------

struct WheelCase {
    const char* what;
    int dy, dx;
    int offset_after;
};

class WheelSteps : public Overlay, public ::testing::WithParamInterface<WheelCase> {};

TEST_P(WheelSteps, EveryEventIsOneStepAndAwayFromTheUserMovesForward) {
    const WheelCase& w = GetParam();
    box.show_answer(QString(30, QChar(0x6D4B)));
    send_wheel(&box, 120);
    send_wheel(&box, 120);
    ASSERT_EQ(box.offset(), 10);
    EXPECT_TRUE(send_wheel(&box, w.dy, w.dx)) << w.what;
    EXPECT_EQ(box.offset(), w.offset_after) << w.what;
}

INSTANTIATE_TEST_SUITE_P(
    Deltas, WheelSteps,
    ::testing::Values(WheelCase{"one notch away", 120, 0, 15}, WheelCase{"one notch towards", -120, 0, 5},
                      WheelCase{"ten notches at once", 1200, 0, 15}, WheelCase{"a fine touchpad delta", 3, 0, 15},
                      WheelCase{"a fine delta back", -3, 0, 5}, WheelCase{"sideways only", 0, 120, 10}));

TEST_F(Overlay, WheelOverTheLabelsReachesTheBox) {
    box.show_answer(QString(30, QChar(0x6D4B)));
    send_wheel(text(), 120);
    EXPECT_EQ(box.offset(), 5);
    send_wheel(right(), 120);
    EXPECT_EQ(box.offset(), 10);
    send_wheel(left(), -120);
    EXPECT_EQ(box.offset(), 5);
}

TEST_F(Overlay, WheelWithoutAStoredAnswerIsNotConsumed) {
    EXPECT_FALSE(send_wheel(&box, 120));
    box.show_status(QStringLiteral("正在识别…"));
    EXPECT_FALSE(send_wheel(&box, -120));
    box.show_answer(QStringLiteral("一"));
    EXPECT_TRUE(send_wheel(&box, 120));
}

// ---- keys ----------------------------------------------------------------

TEST_F(Overlay, NeverTakesFocusButHandlesKeysDeliveredToIt) {
    box.show_answer(QString(12, QChar(0x6D4B)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, ::kelvane::test::kWindowWaitMs));
    // Whatever the window manager does about the new window, it has done
    // once a later request of ours has been carried out.
    ASSERT_TRUE(nudge_through_window_manager(box));
    EXPECT_FALSE(box.hasFocus());
    EXPECT_NE(QApplication::activeWindow(), &box);

    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(&box, &other);
    EXPECT_FALSE(other.isAccepted()) << "other keys get the default processing";
    EXPECT_EQ(box.offset(), 0);

    QTest::keyClick(&box, Qt::Key_Right);
    EXPECT_EQ(box.offset(), 5);
    QTest::keyClick(&box, Qt::Key_Left);
    EXPECT_EQ(box.offset(), 0);

    QSignalSpy changed(&box, &OverlayWidget::visibility_changed);
    QTest::keyClick(&box, Qt::Key_Escape);
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(box.has_answer()) << "hiding keeps the stored answer";
}

// ---- arrows: press, hold, release ---------------------------------------

TEST_F(Overlay, HoldingAnArrowStepsAtOnceThenEvery110Milliseconds) {
    box.show_answer(QString(200, QChar(0x6D4B)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, ::kelvane::test::kWindowWaitMs));
    const QPoint at = right()->mapToGlobal(right()->rect().center());
    QSignalSpy moved(&box, &DragPanel::position_changed);

    // Each repeated step is timed as it happens, from just before the press
    // that starts the repeat: the steps' lower bounds hold on any machine.
    QElapsedTimer clock;
    std::vector<qint64> steps;
    std::vector<int> offsets;
    QObject::connect(repeat_timer(), &QTimer::timeout, &box, [&] {
        steps.push_back(clock.elapsed());
        offsets.push_back(box.offset());
    });
    clock.start();
    send_mouse(right(), QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(box.offset(), 5) << "the first step comes with the press";
    EXPECT_FALSE(box.is_dragging());

    ASSERT_TRUE(wait_until([&] { return steps.size() >= 3; })) << "holding the arrow did not repeat";
    send_mouse(right(), QEvent::MouseButtonRelease, at, Qt::LeftButton, {});
    const std::size_t repeats = steps.size();
    const int released_at = box.offset();

    // A timer may fire up to 5 % early, never sooner; late only on a busy
    // machine, so the first step has a loose upper bound.
    for (std::size_t k = 0; k < repeats; ++k)
        EXPECT_GE(steps[k], qint64(k + 1) * 104) << "repeat " << k + 1 << " came too soon";
    EXPECT_LE(steps.front(), 2000) << "the first repeat came too late";
    for (std::size_t k = 0; k < repeats; ++k) EXPECT_EQ(offsets[k], 10 + 5 * int(k));
    EXPECT_EQ(released_at, 5 + 5 * int(repeats));

    let_two_repeat_intervals_pass();
    EXPECT_EQ(steps.size(), repeats) << "steps went on after the release";
    EXPECT_EQ(box.offset(), released_at);
    EXPECT_EQ(moved.count(), 0) << "a press on an arrow dragged the box";
}

TEST_F(Overlay, LeavingTheArrowOrHidingTheBoxStopsTheRepeat) {
    box.show_answer(QString(200, QChar(0x6D4B)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, ::kelvane::test::kWindowWaitMs));
    QTimer* timer = repeat_timer();
    const QPoint at = right()->mapToGlobal(right()->rect().center());

    send_mouse(right(), QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(timer->isActive());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(right(), &leave);
    EXPECT_FALSE(timer->isActive());
    const int after_leave = box.offset();
    let_two_repeat_intervals_pass();
    EXPECT_EQ(box.offset(), after_leave);

    const QPoint back = left()->mapToGlobal(left()->rect().center());
    send_mouse(left(), QEvent::MouseButtonPress, back, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(box.offset(), after_leave - 5);
    box.hide();
    EXPECT_FALSE(timer->isActive());
    const int after_hide = box.offset();
    let_two_repeat_intervals_pass();
    EXPECT_EQ(box.offset(), after_hide);
}

TEST_F(Overlay, ADoubleClickOnAnArrowScrollsTwiceAndNeverDrags) {
    box.show_answer(QString(40, QChar(0x6D4B)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, ::kelvane::test::kWindowWaitMs));
    const QPoint at = right()->mapToGlobal(right()->rect().center());
    QSignalSpy moved(&box, &DragPanel::position_changed);
    // What the window system delivers for a quick double click.
    send_mouse(right(), QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    send_mouse(right(), QEvent::MouseButtonRelease, at, Qt::LeftButton, {});
    send_mouse(right(), QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(box.is_dragging());
    send_mouse(right(), QEvent::MouseButtonRelease, at, Qt::LeftButton, {});
    EXPECT_EQ(box.offset(), 10);
    EXPECT_EQ(moved.count(), 0);
}

// ---- showing, hiding and the visibility signal -----------------------------

TEST_F(Overlay, EveryShowAndEveryHideIsAnnouncedWithTheVisibilityAlreadyChanged) {
    std::vector<bool> seen;  // isVisible() as a receiver sees it
    QObject::connect(&box, &OverlayWidget::visibility_changed, [&] { seen.push_back(box.isVisible()); });

    box.show_answer(QStringLiteral("答案"));
    box.show_answer(QStringLiteral("答案"));  // already visible: announced again
    box.show_status(QStringLiteral("正在识别…"));
    box.hide();
    box.hide();  // already hidden: no hide happens
    box.show_answer();
    EXPECT_EQ(seen, (std::vector<bool>{true, true, true, false, true}));

    box.hide();
    EXPECT_EQ(seen.back(), false);
    EXPECT_EQ(box.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(box.full_text(), QStringLiteral("答案")) << "hiding keeps the stored answer";
}

TEST_F(Overlay, ARenderWhileHiddenSizesTheBoxForTheArrowsItWillShow) {
    box.show_answer(QString(20, QChar(0x6D4B)));
    send_wheel(&box, 120);
    box.show_status(QStringLiteral("正在识别…"));
    box.hide();
    ASSERT_EQ(box.width(), base_width());

    int width_at_show = -1;
    struct ShowWatcher : QObject {
        int* width;
        QWidget* box;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Show) *width = box->width();
            return false;
        }
    } watcher;
    watcher.width = &width_at_show;
    watcher.box = &box;
    box.installEventFilter(&watcher);
    box.show_answer();
    box.removeEventFilter(&watcher);
    EXPECT_EQ(width_at_show, width_with_arrows(2));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, ::kelvane::test::kWindowWaitMs));
    // The window manager may still report the size the hidden box had just
    // after the map (seen about once in five hundred runs on a busy
    // machine); what counts is the size the box ends at.
    EXPECT_TRUE(wait_until([&] { return box.width() == width_with_arrows(2); })) << box.width();
}

TEST_F(Overlay, RelayoutKeepsTheTopLeftCornerAndGrowsAtTheRight) {
    box.move(150, 120);
    box.show_answer(QStringLiteral("短"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, ::kelvane::test::kWindowWaitMs));
    ASSERT_TRUE(wait_until([&] { return box.pos() == QPoint(150, 120); }));
    box.show_answer(QString(20, QChar(0x6D4B)));
    EXPECT_EQ(box.pos(), QPoint(150, 120));
    EXPECT_EQ(box.width(), width_with_arrows(1));
    // Another window nudged through the window manager after the resize:
    // once it has moved, the box's resize has been carried out and seen.
    QWidget marker;
    marker.setGeometry(600, 20, 40, 40);
    marker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&marker, ::kelvane::test::kWindowWaitMs));
    ASSERT_TRUE(nudge_through_window_manager(marker));
    EXPECT_EQ(box.pos(), QPoint(150, 120));
    EXPECT_EQ(box.geometry().right(), 150 + width_with_arrows(1) - 1);
}

// ---- placement -----------------------------------------------------------

class Placement : public Overlay {
protected:
    void SetUp() override {
        // The test desktop is one 800 × 600 screen without panels.
        ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 800, 600));
    }
    QPoint default_corner() const { return {799 - box.width() - 20, 599 - box.height() - 20}; }
};

TEST_F(Placement, DefaultPlaceLeavesTwentyOneFreePixelsRightAndBelow) {
    box.move(3, 4);
    box.move_to_default();
    EXPECT_EQ(box.pos(), QPoint(800 - 21 - base_width(), 600 - 21 - (2 * 4 + box.line_height() + 2)));
    EXPECT_EQ(box.pos(), default_corner());

    // The size of the moment counts: with both arrows the box sits further left.
    box.show_answer(QString(20, QChar(0x6D4B)));
    send_wheel(&box, 120);
    box.move_to_default();
    EXPECT_EQ(box.pos().x(), 799 - width_with_arrows(2) - 20);
}

struct StoredPos {
    const char* what;
    const char* json;  // the stored "overlay_pos" value
    std::optional<QPoint> parsed;  // nothing: no usable position
    bool kept;  // the box goes there (else to the default place)
};

// The test desktop is one 800 × 600 screen; the box is about 90 × 25.
const StoredPos kStoredPositions[] = {
    {"two numbers", "[100, 200]", QPoint(100, 200), true},
    {"a fraction and a text", R"([100.9, "7"])", QPoint(100, 7), true},
    {"negative fraction drops towards zero", "[-10.7, -0.5]", QPoint(-10, 0), true},
    {"texts with sign and blanks", R"([" 12 ", "-3"])", QPoint(12, -3), true},
    {"a monitor no longer connected, right", "[5000, 3000]", QPoint(5000, 3000), false},
    {"a monitor no longer connected, left", "[-1500, -40]", QPoint(-1500, -40), false},
    {"far beyond every screen", "[1000000, -1000000]", QPoint(1000000, -1000000), false},
    {"no value", "null", std::nullopt, false},
    {"an empty array", "[]", std::nullopt, false},
    {"one number", "[100]", std::nullopt, false},
    {"three numbers", "[1, 2, 3]", std::nullopt, false},
    {"a non-numeric text", R"(["left", 5])", std::nullopt, false},
    {"a text with a fraction", R"(["1.5", 5])", std::nullopt, false},
    {"an empty text", R"(["", 5])", std::nullopt, false},
    {"a lone sign", R"(["-", 5])", std::nullopt, false},
    {"a boolean", "[true, 5]", std::nullopt, false},
    {"a null element", "[null, 5]", std::nullopt, false},
    {"a nested array", "[[1], 5]", std::nullopt, false},
    {"an object", R"({"x": 1, "y": 2})", std::nullopt, false},
    {"a text of both", R"("100,200")", std::nullopt, false},
    {"a number beyond any screen", "[1e300, 5]", std::nullopt, false},
    {"a huge integer", "[18446744073709551615, 5]", std::nullopt, false},
    {"a huge integer text", R"(["99999999999999999999", 5])", std::nullopt, false},
};

class RestorePos : public Placement, public ::testing::WithParamInterface<StoredPos> {};

TEST_P(RestorePos, UsesAStoredPositionOnScreenUnchangedElseTheDefaultPlace) {
    const StoredPos& p = GetParam();
    const ordered_json value = ordered_json::parse(p.json);
    EXPECT_EQ(parse_overlay_pos(value), p.parsed) << p.what;
    box.move(1, 1);
    box.restore_pos(value);
    EXPECT_EQ(box.pos(), p.kept ? *p.parsed : default_corner()) << p.what;
    EXPECT_FALSE(box.isVisible()) << "placing does not show the box";
}

INSTANTIATE_TEST_SUITE_P(Values, RestorePos, ::testing::ValuesIn(kStoredPositions));


// A box dragged half off the screen stays where the user put it; a pixel
// more and the box would show less than half of itself.
TEST_F(Placement, ABoxHalfOnTheScreenStaysAndOneLessThanHalfGoesToTheDefault) {
    const int w = box.width();
    ASSERT_EQ(w % 2, 0) << "margins of 8 and six equal characters";
    struct Case {
        const char* what;
        QPoint stored;
        bool kept;
    };
    const Case cases[] = {
        {"half beyond the right edge", {800 - w / 2, 100}, true},
        {"one column more beyond the right edge", {800 - w / 2 + 1, 100}, false},
        {"half beyond the left edge", {-w / 2, 100}, true},
        {"one column more beyond the left edge", {-w / 2 - 1, 100}, false},
        {"a quarter in the top-left corner", {-w / 2, -box.height() / 2 - 1}, false},
    };
    for (const Case& c : cases) {
        box.move(1, 1);
        box.restore_pos(ordered_json::array({c.stored.x(), c.stored.y()}));
        EXPECT_EQ(box.pos(), c.kept ? c.stored : default_corner()) << c.what;
    }
}

TEST(ScreenShare, AtLeastHalfOfTheBoxOnTheScreensTakenTogether) {
    // A 1280 × 1024 monitor left of a 1920 × 1080 one, as on a desk.
    const QVector<QRect> desk = {QRect(0, 0, 1280, 1024), QRect(1280, 0, 1920, 1080)};
    struct Case {
        const char* what;
        QRect box;
        QVector<QRect> screens;
        bool mostly_on;
    };
    const Case cases[] = {
        {"inside one monitor", {100, 100, 90, 25}, desk, true},
        {"across both monitors", {1235, 100, 90, 25}, desk, true},
        {"under the shorter monitor, on the taller one's edge", {1240, 1030, 90, 25}, desk, true},
        {"under the shorter monitor, mostly", {1200, 1030, 90, 25}, desk, false},
        {"on no monitor", {5000, 100, 90, 25}, desk, false},
        {"on a monitor switched off", {100, 100, 90, 25}, {QRect(1280, 0, 1920, 1080)}, false},
        {"no monitor at all", {100, 100, 90, 25}, {}, false},
        // Two monitors showing the same picture count their area once.
        {"mirrored monitors, a third on them", {770, 100, 90, 25},
         {QRect(0, 0, 800, 600), QRect(0, 0, 800, 600)}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mostly_on_screens(c.box, c.screens), c.mostly_on) << c.what;
}

}  // namespace
}  // namespace kelvane
