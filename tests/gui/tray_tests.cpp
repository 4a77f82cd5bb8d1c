// The tray: tooltip, menu, where a click pops it up; and the end of a run
// with a question still in flight.
#include "app/run_end.h"
#include "app/tray.h"
#include "gui_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QSignalSpy>

#include <time.h>

namespace kelvane {
namespace {

using test::wait_until;

class TrayTest : public ::testing::Test {
protected:
    Tray tray{QIcon(QStringLiteral(":/orvid.ico"))};
    void SetUp() override {
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        tray.show();
        ASSERT_TRUE(wait_until([&] { return !tray.icon().geometry().isEmpty(); }));
    }
};

TEST_F(TrayTest, TooltipAndMenuEntries) {
    EXPECT_EQ(tray.icon().toolTip(), QStringLiteral("Kelvane"));
    EXPECT_EQ(tray.icon().contextMenu(), &tray.menu());
    const QList<QAction*> actions = tray.menu().actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("设置"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("退出"));

    QSignalSpy settings(&tray, &Tray::settings_chosen);
    QSignalSpy quit(&tray, &Tray::quit_chosen);
    actions[0]->trigger();
    EXPECT_EQ(settings.count(), 1);
    EXPECT_EQ(quit.count(), 0);
    actions[2]->trigger();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(settings.count(), 1);
}

TEST_F(TrayTest, AClickOrDoubleClickPopsTheMenuUpAtTheIconsBottomLeft) {
    const QRect icon = tray.icon().geometry();
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
        SCOPED_TRACE(reason);
        emit tray.icon().activated(reason);
        ASSERT_TRUE(wait_until([&] { return tray.menu().isVisible(); }));
        // Where Qt reports the icon here, the menu fits below that corner, so
        // it opens right there.
        EXPECT_EQ(tray.menu().pos(), icon.bottomLeft());
        tray.menu().hide();
    }
    for (auto reason : {QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
        emit tray.icon().activated(reason);
        QCoreApplication::processEvents();
        EXPECT_FALSE(tray.menu().isVisible());
    }
}

// What end_now saw; a plain function cannot capture, and each test starts
// from a clean slate so that a repeated run sees only its own calls.
struct EndNowSeen {
    int status = -1;
    bool icon_visible = true;
    Tray* tray = nullptr;
};
EndNowSeen end_now_seen;

// Ending with a question in flight skipped the tray's teardown, and Windows
// kept the dead program's icon in the notification area.
TEST_F(TrayTest, EndingWithAQuestionInFlightTakesTheIconAwayFirst) {
    end_now_seen = EndNowSeen{};
    end_now_seen.tray = &tray;
    auto end_now = +[](int status) {
        end_now_seen.status = status;
        end_now_seen.icon_visible = end_now_seen.tray->icon().isVisible();
    };
    EXPECT_EQ(end_run(tray, 0, 0, end_now), 0);
    EXPECT_EQ(end_now_seen.status, -1) << "no question in flight: main returns";
    EXPECT_TRUE(tray.icon().isVisible());

    end_run(tray, 0, 1, end_now);
    EXPECT_EQ(end_now_seen.status, 0);
    EXPECT_FALSE(end_now_seen.icon_visible);
}

// Qt's timers read the monotonic clock. Started 30 to 80 ms past a whole
// second, a two-second timer that may round by 5 % would round down to it.
// Only a start inside that window shows anything, so a start that a busy
// machine pushed past it is tried again, for as long as it takes.
TEST(LoopEnd, EndsTheLoopNoSoonerThanAskedEvenBesideAWholeSecond) {
    const auto ms_into_second = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_nsec / 1'000'000;
    };
    bool started_in_window = false;
    for (int attempt = 0; attempt < 30 && !started_in_window; ++attempt) {
        // A spin, not a poll: the window is narrow.
        while (ms_into_second() < 30 || ms_into_second() > 40) {
        }
        QElapsedTimer since;
        since.start();
        quit_loop_after(*qApp, 2000);
        started_in_window = ms_into_second() <= 80;
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_GE(since.elapsed(), 2000);
    }
    EXPECT_TRUE(started_in_window) << "no start ever fell inside the window";
}

}  // namespace
}  // namespace kelvane
