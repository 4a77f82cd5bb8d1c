// The drag panel: construction that leaves the native window alone, the
// non-activating attributes, and the press / move / release state table.
#include "gui_support.h"
#include "windows/overlay.h"
#include "windows/panel.h"
#include "windows/selector.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QResizeEvent>
#include <QWindow>

#include <memory>
#include <vector>

namespace kelvane {
namespace {

using test::send_mouse;
using test::wait_until;

// A bare derived window, set up the way the program's windows set up theirs.
class PlainPanel : public DragPanel {
public:
    PlainPanel() {
        setWindowFlags(floating_window_flags());
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(120, 40);
    }
};

template <typename Window>
void expect_created_only_at_show() {
    Window window;
    EXPECT_FALSE(window.testAttribute(Qt::WA_WState_Created));
    EXPECT_EQ(window.internalWinId(), WId(0));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, ::kelvane::test::kWindowWaitMs));
    ASSERT_NE(window.windowHandle(), nullptr);
    // A native window made before the translucent background was asked for
    // has no alpha channel and would show as a dark box.
    EXPECT_TRUE(window.windowHandle()->format().hasAlpha());
}

TEST(PanelConstruction, TheBaseLeavesTheNativeWindowAlone) {
    // The derived window asks for translucency after this constructor; a
    // native window made before that would have no alpha channel.
    DragPanel base;
    EXPECT_FALSE(base.testAttribute(Qt::WA_WState_Created));
    EXPECT_EQ(base.internalWinId(), WId(0));
    EXPECT_TRUE(base.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(base.is_dragging());
}

TEST(PanelConstruction, NativeWindowIsCreatedAtTheFirstShowWithAlpha) {
    expect_created_only_at_show<PlainPanel>();
    expect_created_only_at_show<OverlayWidget>();
    expect_created_only_at_show<MultiShotDialog>();
}

TEST(PanelConstruction, WindowsAreFramelessStayOnTopToolsThatNeverActivate) {
    OverlayWidget overlay;
    MultiShotDialog counter;
    for (QWidget* w : std::vector<QWidget*>{&overlay, &counter}) {
        const Qt::WindowFlags flags = w->windowFlags();
        EXPECT_EQ(w->windowType(), Qt::Tool);
        EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
        EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_FALSE(w->testAttribute(Qt::WA_DeleteOnClose));
        EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
    }
}

// ---- the drag state table -------------------------------------------------

enum class Act { Press, Move, Release };

struct Step {
    Act act;
    Qt::MouseButton button;   // the button pressed or released (NoButton for a move)
    Qt::MouseButtons held;    // buttons held after this step
    QPoint pointer;           // pointer, relative to where the sequence starts
};

struct Outcome {
    QPoint window;            // top-left corner after the step, relative to the start
    int signals_so_far;       // position_changed emitted up to and including this step
    bool dragging;
};

struct DragCase {
    const char* what;
    std::vector<std::pair<Step, Outcome>> steps;
};

constexpr Qt::MouseButton L = Qt::LeftButton;
constexpr Qt::MouseButton R = Qt::RightButton;
constexpr Qt::MouseButton M = Qt::MiddleButton;
constexpr Qt::MouseButton None = Qt::NoButton;

const DragCase kDragCases[] = {
    {"left drag follows the pointer and reports the new corner",
     {{{Act::Press, L, L, {0, 0}}, {{0, 0}, 0, true}},
      {{Act::Move, None, L, {12, 3}}, {{12, 3}, 0, true}},
      {{Act::Move, None, L, {30, -20}}, {{30, -20}, 0, true}},
      {{Act::Release, L, {}, {30, -20}}, {{30, -20}, 1, false}}}},
    {"left click without movement reports the unchanged corner",
     {{{Act::Press, L, L, {0, 0}}, {{0, 0}, 0, true}},
      {{Act::Release, L, {}, {0, 0}}, {{0, 0}, 1, false}}}},
    {"right button starts no drag",
     {{{Act::Press, R, R, {0, 0}}, {{0, 0}, 0, false}},
      {{Act::Move, None, R, {25, 25}}, {{0, 0}, 0, false}},
      {{Act::Release, R, {}, {25, 25}}, {{0, 0}, 0, false}}}},
    {"middle button starts no drag",
     {{{Act::Press, M, M, {0, 0}}, {{0, 0}, 0, false}},
      {{Act::Move, None, M, {-25, 10}}, {{0, 0}, 0, false}},
      {{Act::Release, M, {}, {-25, 10}}, {{0, 0}, 0, false}}}},
    {"releasing another button ends a left drag",
     {{{Act::Press, L, L, {0, 0}}, {{0, 0}, 0, true}},
      {{Act::Move, None, L, {10, 5}}, {{10, 5}, 0, true}},
      {{Act::Press, R, L | R, {10, 5}}, {{10, 5}, 0, true}},
      {{Act::Release, R, L, {10, 5}}, {{10, 5}, 1, false}},
      {{Act::Move, None, L, {60, 50}}, {{10, 5}, 1, false}},
      {{Act::Release, L, {}, {60, 50}}, {{10, 5}, 1, false}}}},
    {"a second left press restarts the drag from there",
     {{{Act::Press, L, L, {0, 0}}, {{0, 0}, 0, true}},
      {{Act::Move, None, L, {20, 0}}, {{20, 0}, 0, true}},
      {{Act::Press, L, L, {50, 50}}, {{20, 0}, 0, true}},
      {{Act::Move, None, L, {55, 45}}, {{25, -5}, 0, true}},
      {{Act::Release, L, {}, {55, 45}}, {{25, -5}, 1, false}}}},
    {"a drag past the left edge gives a negative x",
     {{{Act::Press, L, L, {0, 0}}, {{0, 0}, 0, true}},
      {{Act::Move, None, L, {-150, 0}}, {{-150, 0}, 0, true}},
      {{Act::Release, L, {}, {-150, 0}}, {{-150, 0}, 1, false}}}},
};

class DragTable : public ::testing::TestWithParam<DragCase> {};

TEST_P(DragTable, FollowsTheStateTable) {
    const DragCase& c = GetParam();
    PlainPanel panel;
    const QPoint start(100, 200);
    panel.move(start);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, ::kelvane::test::kWindowWaitMs));
    ASSERT_TRUE(wait_until([&] { return panel.pos() == start; })) << "window manager moved the panel";
    QSignalSpy moved(&panel, &DragPanel::position_changed);
    // The pointer starts over the middle of the panel.
    const QPoint grip = panel.mapToGlobal(panel.rect().center());

    int index = 0;
    for (const auto& [step, expected] : c.steps) {
        const QPoint pointer = grip + step.pointer;
        const QEvent::Type type = step.act == Act::Press     ? QEvent::MouseButtonPress
                                  : step.act == Act::Release ? QEvent::MouseButtonRelease
                                                             : QEvent::MouseMove;
        send_mouse(&panel, type, pointer, step.button, step.held);
        const std::string where = std::string(c.what) + ", step " + std::to_string(index++);
        EXPECT_EQ(panel.pos(), start + expected.window) << where;
        EXPECT_EQ(moved.count(), expected.signals_so_far) << where;
        EXPECT_EQ(panel.is_dragging(), expected.dragging) << where;
        EXPECT_EQ(panel.cursor().shape(), expected.dragging ? Qt::SizeAllCursor : Qt::ArrowCursor) << where;
    }
    // Every report carries the corner the window had at that moment: the
    // last one, the final corner.
    if (!moved.isEmpty()) {
        const QList<QVariant> last = moved.last();
        EXPECT_EQ(QPoint(last.at(0).toInt(), last.at(1).toInt()), start + c.steps.back().second.window);
    }
}

INSTANTIATE_TEST_SUITE_P(Buttons, DragTable, ::testing::ValuesIn(kDragCases));

TEST(DragCursor, StaysInheritedUntilTheFirstLeftPress) {
    PlainPanel panel;
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, ::kelvane::test::kWindowWaitMs));
    EXPECT_FALSE(panel.testAttribute(Qt::WA_SetCursor));
    const QPoint grip = panel.mapToGlobal(panel.rect().center());
    send_mouse(&panel, QEvent::MouseButtonPress, grip, R, R);
    send_mouse(&panel, QEvent::MouseButtonRelease, grip, R, {});
    EXPECT_FALSE(panel.testAttribute(Qt::WA_SetCursor)) << "a right click set a cursor";
    send_mouse(&panel, QEvent::MouseButtonPress, grip, L, L);
    EXPECT_EQ(panel.cursor().shape(), Qt::SizeAllCursor);
    send_mouse(&panel, QEvent::MouseButtonRelease, grip, L, {});
    // An explicit arrow, not the cursor inherited from nowhere.
    EXPECT_TRUE(panel.testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(panel.cursor().shape(), Qt::ArrowCursor);
}

// Labels do not take presses, so a press on one drags the window; the
// overlay's arrows and the counter's button keep theirs.
TEST(DragThroughChildren, TextLabelsDragButArrowsAndButtonDoNot) {
    OverlayWidget overlay;
    overlay.show_answer(QStringLiteral("一二三四五六七八九十"));
    overlay.move(200, 150);
    MultiShotDialog counter;
    counter.move(200, 300);
    counter.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay, ::kelvane::test::kWindowWaitMs));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&counter, ::kelvane::test::kWindowWaitMs));
    ASSERT_TRUE(wait_until([&] { return overlay.pos() == QPoint(200, 150) && counter.pos() == QPoint(200, 300); }));

    struct Grip {
        const char* what;
        DragPanel* window;
        QWidget* child;
        bool drags;
    };
    const Grip grips[] = {
        {"answer text", &overlay, overlay.findChild<QLabel*>(QStringLiteral("text")), true},
        {"right arrow", &overlay, overlay.findChild<QLabel*>(QStringLiteral("arrow_right")), false},
        {"count", &counter, counter.findChild<QLabel*>(QStringLiteral("count")), true},
        {"confirm button", &counter, counter.findChild<QPushButton*>(QStringLiteral("confirm")), false},
    };
    for (const Grip& g : grips) {
        ASSERT_NE(g.child, nullptr) << g.what;
        QSignalSpy moved(g.window, &DragPanel::position_changed);
        const QPoint before = g.window->pos();
        const QPoint at = g.child->mapToGlobal(g.child->rect().center());
        send_mouse(g.child, QEvent::MouseButtonPress, at, L, L);
        EXPECT_EQ(g.window->is_dragging(), g.drags) << g.what;
        send_mouse(g.child, QEvent::MouseMove, at + QPoint(7, 9), None, L);
        send_mouse(g.child, QEvent::MouseButtonRelease, at + QPoint(7, 9), L, {});
        const QPoint expected = g.drags ? before + QPoint(7, 9) : before;
        EXPECT_EQ(g.window->pos(), expected) << g.what;
        EXPECT_EQ(moved.count(), g.drags ? 1 : 0) << g.what;
    }
}

// Every size a widget is resized to.
class ResizeRecorder : public QObject {
public:
    QList<QSize> seen;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) seen.append(static_cast<QResizeEvent*>(event)->size());
        return false;
    }
};

// Moved to a monitor of another scale, Windows gives the native window a
// suggested size of its own. Here the native window is let out of its
// bounds and resized the same way: each floating window takes its fixed
// size back.
template <typename Window>
void expect_fixed_size_kept_after_imposed_resize() {
    Window window;
    // No window manager between the resize and the window, as between
    // Windows and the program.
    window.setWindowFlag(Qt::X11BypassWindowManagerHint);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, ::kelvane::test::kWindowWaitMs));
    const QSize fixed = window.minimumSize();
    ASSERT_EQ(window.maximumSize(), fixed);
    QWindow* native = window.windowHandle();
    native->setMinimumSize(QSize(1, 1));
    native->setMaximumSize(QSize(2000, 2000));
    const QSize imposed = fixed + QSize(40, 24);
    ResizeRecorder sizes;
    window.installEventFilter(&sizes);
    native->resize(imposed);
    ASSERT_TRUE(wait_until([&] { return sizes.seen.contains(imposed); })) << "the resize never reached the window";
    EXPECT_TRUE(wait_until([&] { return window.size() == fixed; }))
        << window.width() << " x " << window.height() << " instead of " << fixed.width() << " x " << fixed.height();
    EXPECT_EQ(window.minimumSize(), fixed);
}

TEST(FloatingWindows, KeepTheirFixedSizeAfterTheSystemImposesAnother) {
    {
        SCOPED_TRACE("answer box");
        expect_fixed_size_kept_after_imposed_resize<OverlayWidget>();
    }
    {
        SCOPED_TRACE("counter");
        expect_fixed_size_kept_after_imposed_resize<MultiShotDialog>();
    }
}

}  // namespace
}  // namespace kelvane
