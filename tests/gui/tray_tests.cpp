// The tray: tooltip, menu, where a click pops it up; and the end of a run
// with a question still in flight.
#include "app/run_end.h"
#include "app/tray.h"
#include "gui_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSignalSpy>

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

int ended_with = -1;

// Ending with a question in flight skipped the tray's teardown, and Windows
// kept the dead program's icon in the notification area.
TEST_F(TrayTest, EndingWithAQuestionInFlightTakesTheIconAwayFirst) {
    static Tray* current = nullptr;
    current = &tray;
    static bool visible_at_end = true;
    auto end_now = +[](int status) {
        ended_with = status;
        visible_at_end = current->icon().isVisible();
    };
    EXPECT_EQ(end_run(tray, 0, 0, end_now), 0);
    EXPECT_EQ(ended_with, -1) << "no question in flight: main returns";
    EXPECT_TRUE(tray.icon().isVisible());

    end_run(tray, 0, 1, end_now);
    EXPECT_EQ(ended_with, 0);
    EXPECT_FALSE(visible_at_end);
}

}  // namespace
}  // namespace kelvane
