// The box a second start shows on X11, read whole: the end-to-end test finds
// the real one by its title, so a wrong text or button would pass there.
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>

#include <memory>

namespace kelvane {
namespace {

TEST(AlreadyRunningBox, TitleTextAndOneOkButtonWithoutIcon) {
    const std::unique_ptr<QMessageBox> box = _already_running_box();
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Kelvane"));
    EXPECT_EQ(box->text(), QStringLiteral("Kelvane已在运行（托盘orvid图标）。"));
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    const QList<QAbstractButton*> buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("OK"));
    EXPECT_TRUE(box->informativeText().isEmpty());
    EXPECT_TRUE(box->detailedText().isEmpty());
}

}  // namespace
}  // namespace kelvane
