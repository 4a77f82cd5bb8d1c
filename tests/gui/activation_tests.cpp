// Showing, clicking and dragging the floating windows with real input under
// the window manager leaves activation and keyboard focus where they were:
// with a window of another program, and with a window of this one.
#include "gui_support.h"
#include "windows/overlay.h"
#include "windows/selector.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>

namespace kelvane {
namespace {

using test::active_window;
using test::focus_window;
using test::nudge_through_window_manager;
using test::run_command;
using test::wait_until;

// The X server handles the pointer warp and the button events in order, so
// no waiting is needed between them (a synced move to where the pointer
// already is would wait for nothing).
std::string at(QPoint p) {
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

void click(QPoint p) {
    ASSERT_EQ(run_command("xdotool mousemove " + at(p) + " click 1").exit_code, 0);
}

void drag(QPoint from, QPoint to) {
    ASSERT_EQ(run_command("xdotool mousemove " + at(from) + " mousedown 1 mousemove " + at(to) + " mouseup 1")
                  .exit_code,
              0);
}

QPoint centre_of(QWidget* w) {
    return w->mapToGlobal(w->rect().center());
}

enum class Foreground { OtherProgram, ThisProgram };

class KeepsActivation : public ::testing::TestWithParam<Foreground> {
protected:
    void SetUp() override {
        if (GetParam() == Foreground::OtherProgram) {
            foreign_.start(QStringLiteral("xmessage"),
                           {QStringLiteral("-title"), QStringLiteral("kelvane-foreground"), QStringLiteral("-geometry"),
                            QStringLiteral("+40+40"), QStringLiteral("foreground")});
            ASSERT_TRUE(foreign_.waitForStarted());
            const auto found = run_command("xdotool search --sync --limit 1 --name '^kelvane-foreground$'");
            ASSERT_EQ(found.exit_code, 0);
            foreground_ = found.out;
            ASSERT_EQ(run_command("xdotool windowactivate --sync " + foreground_).exit_code, 0);
        } else {
            own_ = std::make_unique<QWidget>();
            auto* column = new QVBoxLayout(own_.get());
            editor_ = new QLineEdit(own_.get());
            column->addWidget(editor_);
            own_->setGeometry(40, 40, 240, 60);
            own_->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(own_.get(), ::kelvane::test::kWindowWaitMs));
            own_->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(own_.get(), ::kelvane::test::kWindowWaitMs));
            editor_->setFocus();
            foreground_ = std::to_string(own_->winId());
        }
        ASSERT_TRUE(wait_until([&] { return active_window() == foreground_; }));
        focus_ = focus_window();
        ASSERT_FALSE(focus_.empty());
    }

    void TearDown() override {
        if (foreign_.state() != QProcess::NotRunning) {
            foreign_.kill();
            foreign_.waitForFinished();
        }
    }

    // Waits until the window manager has acted on whatever happened (a later
    // request of ours carried out), then checks that the foreground window
    // kept activation and focus.
    void expect_foreground_kept(const char* after) {
        if (own_)
            ASSERT_TRUE(nudge_through_window_manager(*own_)) << after;
        else
            ASSERT_TRUE(nudge_through_window_manager(foreground_)) << after;
        EXPECT_EQ(active_window(), foreground_) << "activation moved after " << after;
        EXPECT_EQ(focus_window(), focus_) << "keyboard focus moved after " << after;
        if (own_) {
            EXPECT_EQ(QApplication::activeWindow(), own_.get()) << after;
            EXPECT_EQ(QApplication::focusWidget(), editor_) << after;
        }
    }

    QProcess foreign_;
    std::unique_ptr<QWidget> own_;
    QLineEdit* editor_ = nullptr;
    std::string foreground_;
    std::string focus_;
};

TEST_P(KeepsActivation, OverlayShownClickedScrolledAndDragged) {
    OverlayWidget box;
    box.move(300, 300);
    QSignalSpy moved(&box, &DragPanel::position_changed);

    box.show_answer(QString(20, QChar(0x6D4B)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, ::kelvane::test::kWindowWaitMs));
    ASSERT_TRUE(wait_until([&] { return box.pos() == QPoint(300, 300); }));
    expect_foreground_kept("show_answer");
    box.show_status(QStringLiteral("正在识别…"));
    expect_foreground_kept("show_status");
    box.show_answer();

    // A click without movement is a drag of nothing: the corner is reported.
    click(centre_of(box.findChild<QWidget*>(QStringLiteral("text"))));
    ASSERT_TRUE(wait_until([&] { return moved.count() == 1; }));
    EXPECT_EQ(moved.at(0).at(0).toInt(), 300);
    EXPECT_EQ(moved.at(0).at(1).toInt(), 300);
    expect_foreground_kept("a click on the text");

    click(centre_of(box.findChild<QWidget*>(QStringLiteral("arrow_right"))));
    ASSERT_TRUE(wait_until([&] { return box.offset() == 5; }));
    expect_foreground_kept("a click on the arrow");
    EXPECT_EQ(moved.count(), 1) << "the arrow started a drag";

    const QPoint grip = centre_of(&box) - QPoint(30, 0);
    drag(grip, grip + QPoint(-45, 25));
    ASSERT_TRUE(wait_until([&] { return moved.count() == 2; }));
    EXPECT_EQ(moved.at(1).at(0).toInt(), 255);
    EXPECT_EQ(moved.at(1).at(1).toInt(), 325);
    EXPECT_TRUE(wait_until([&] { return box.pos() == QPoint(255, 325); }));
    expect_foreground_kept("a drag");
}

TEST_P(KeepsActivation, CounterShownAndConfirmed) {
    MultiShotDialog counter;
    QSignalSpy confirmed(&counter, &MultiShotDialog::confirm_clicked);
    counter.move(500, 400);
    counter.show();
    counter.raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&counter, ::kelvane::test::kWindowWaitMs));
    ASSERT_TRUE(wait_until([&] { return counter.pos() == QPoint(500, 400); }));
    expect_foreground_kept("showing the counter");

    click(centre_of(counter.findChild<QPushButton*>(QStringLiteral("confirm"))));
    ASSERT_TRUE(wait_until([&] { return confirmed.count() == 1; }));
    expect_foreground_kept("a click on the check mark");
    EXPECT_EQ(confirmed.count(), 1);
}

// The same checks see the difference: an ordinary window takes activation
// when clicked.
TEST_P(KeepsActivation, AnOrdinaryWindowClickedTakesActivation) {
    QWidget ordinary;
    ordinary.setGeometry(400, 300, 120, 60);
    ordinary.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ordinary, ::kelvane::test::kWindowWaitMs));
    click(centre_of(&ordinary));
    EXPECT_TRUE(wait_until([&] { return active_window() == std::to_string(ordinary.winId()); }));
}

INSTANTIATE_TEST_SUITE_P(Foregrounds, KeepsActivation,
                         ::testing::Values(Foreground::OtherProgram, Foreground::ThisProgram));

}  // namespace
}  // namespace kelvane
