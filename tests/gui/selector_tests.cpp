// The multi-shot counter: its exact make-up, the count text, the confirm
// signal, and closing that only hides.
#include "gui_support.h"
#include "windows/selector.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace kelvane {
namespace {

using test::send_mouse;
using test::wait_until;

// Exercises a multi-shot counter window as a user would meet it, with a new one built as a fixture
// member for each test. Its label and button are looked up by object name, so those two names are
// part of what is tested. Showing and placing a window is asynchronous, so tests that read
// geometry, click or drag wait for exposure first, and those that compare positions also wait for
// the window to arrive. Real mouse events then go to the children, while signal spies and the
// window's own state give the results.
class Counter : public ::testing::Test {
protected:
    MultiShotDialog counter;
    QLabel* count() const { return counter.findChild<QLabel*>(QStringLiteral("count")); }
    QPushButton* confirm() const { return counter.findChild<QPushButton*>(QStringLiteral("confirm")); }
};

TEST_F(Counter, IsACountAndACheckMarkButtonIn78By38Pixels) {
    ASSERT_NE(count(), nullptr);
    ASSERT_NE(confirm(), nullptr);
    EXPECT_EQ(count()->text(), QStringLiteral("0"));
    EXPECT_EQ(count()->styleSheet(), QStringLiteral("color:#FFFFFF; font-weight:bold; font-size:14px;"));
    EXPECT_EQ(count()->alignment(), Qt::AlignCenter);
    EXPECT_EQ(confirm()->text(), QString(QChar(0x2713)));
    EXPECT_EQ(confirm()->styleSheet(),
              QStringLiteral("QPushButton { color:#2A6BFF; background:white; border:none; padding:3px 8px; "
                             "border-radius:5px; font-weight:bold; font-size:12px; }"
                             "QPushButton:hover { background:#E8F0FF; }"
                             "QPushButton:pressed { background:#D0DFFF; }"));
    EXPECT_EQ(confirm()->minimumWidth(), 26);
    EXPECT_EQ(confirm()->maximumWidth(), 26);

    auto* row = qobject_cast<QHBoxLayout*>(counter.layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->contentsMargins(), QMargins(10, 5, 10, 5));
    EXPECT_EQ(row->spacing(), 6);
    ASSERT_EQ(row->count(), 2);
    EXPECT_EQ(row->itemAt(0)->widget(), count());
    EXPECT_EQ(row->itemAt(1)->widget(), confirm());

    // Equal minimum and maximum sizes fix the window, so the layout has no room to grow or shrink.
    EXPECT_EQ(counter.minimumSize(), QSize(78, 38));
    EXPECT_EQ(counter.maximumSize(), QSize(78, 38));
    counter.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&counter, ::kelvane::test::kWindowWaitMs));
    EXPECT_EQ(counter.size(), QSize(78, 38));
    // 58 × 28 inside the margins: 26 for the count, 6 of spacing, 26 for the button.
    EXPECT_EQ(count()->geometry(), QRect(10, 5, 26, 28));
    // The left margin, the count and the spacing come before the button: 10 + 26 + 6 = 42.
    EXPECT_EQ(confirm()->geometry().left(), 42);
    EXPECT_EQ(confirm()->width(), 26);
}

TEST_F(Counter, ShowsTheCountInPlainDecimalDigits) {
    // 1000 and 123456 would reveal digit grouping, and 0 after 12 shows that each call replaces
    // the text, zero included.
    const std::pair<int, const char*> cases[] = {{12, "12"}, {0, "0"}, {7, "7"}, {1000, "1000"}, {123456, "123456"}};
    for (const auto& [n, shown] : cases) {
        counter.set_count(n);
        EXPECT_EQ(count()->text(), QString::fromLatin1(shown)) << n;
    }
}

TEST_F(Counter, ConfirmEmitsOnceAndNeitherMovesNorReportsAPosition) {
    counter.move(300, 200);
    counter.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&counter, ::kelvane::test::kWindowWaitMs));
    // The final position check is against (300, 200), so the window has to be there before the
    // click.
    ASSERT_TRUE(wait_until([&] { return counter.pos() == QPoint(300, 200); }));
    QSignalSpy confirmed(&counter, &MultiShotDialog::confirm_clicked);
    QSignalSpy moved(&counter, &DragPanel::position_changed);
    QTest::mouseClick(confirm(), Qt::LeftButton);
    EXPECT_EQ(confirmed.count(), 1);
    EXPECT_EQ(moved.count(), 0);
    EXPECT_EQ(counter.pos(), QPoint(300, 200));
    // The spy keeps counting across clicks, so 2 here means one signal for each click.
    QTest::mouseClick(confirm(), Qt::LeftButton);
    EXPECT_EQ(confirmed.count(), 2);
}

TEST_F(Counter, DraggingByTheCountReportsTheNewCorner) {
    counter.move(300, 200);
    counter.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&counter, ::kelvane::test::kWindowWaitMs));
    ASSERT_TRUE(wait_until([&] { return counter.pos() == QPoint(300, 200); }));
    QSignalSpy moved(&counter, &DragPanel::position_changed);
    // Taken once in screen coordinates, before the press. The label travels with the window, so
    // mapping its centre again during the drag could give a different point.
    const QPoint at = count()->mapToGlobal(count()->rect().center());
    send_mouse(count(), QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    // A move event has no button of its own, so the first argument is NoButton and the second says
    // that the left one is held. The release is the reverse.
    send_mouse(count(), QEvent::MouseMove, at + QPoint(-30, 15), Qt::NoButton, Qt::LeftButton);
    send_mouse(count(), QEvent::MouseButtonRelease, at + QPoint(-30, 15), Qt::LeftButton, {});
    // One report covers the whole drag, carrying the start plus the offset: 300 - 30 = 270 and 200
    // + 15 = 215.
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved.at(0).at(0).toInt(), 270);
    EXPECT_EQ(moved.at(0).at(1).toInt(), 215);
}

TEST_F(Counter, CloseOnlyHidesAndTheSameWindowComesBackWithItsCount) {
    // A QPointer turns null when its object is destroyed, which is how a close that deletes the
    // window would show up.
    QPointer<MultiShotDialog> alive(&counter);
    counter.set_count(3);
    counter.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&counter, ::kelvane::test::kWindowWaitMs));
    EXPECT_TRUE(counter.close());
    EXPECT_FALSE(counter.isVisible());
    // A marker deleted later, after the close: deferred deletes run in the
    // order asked, so once it is gone a delete of the counter has run too.
    QPointer<QObject> marker(new QObject);
    marker->deleteLater();
    ASSERT_TRUE(wait_until([&] { return marker.isNull(); }));
    ASSERT_FALSE(alive.isNull());
    counter.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&counter, ::kelvane::test::kWindowWaitMs));
    EXPECT_TRUE(counter.isVisible());
    EXPECT_EQ(count()->text(), QStringLiteral("3"));
}

}  // namespace
}  // namespace kelvane
