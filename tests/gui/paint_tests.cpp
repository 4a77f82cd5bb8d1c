// What the panel looks like on screen, read back from the desktop over a
// window of a known colour. Built twice: for a desktop with a compositing manager
// (the blue blended with whatever lies below, corners see-through) and for
// one without (the blue blended over white, opaque, corners cut by a mask).
#include "gui_support.h"
#include "windows/overlay.h"
#include "windows/panel.h"
#include "windows/selector.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QTest>
#include <QX11Info>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#ifndef EXPECT_COMPOSITOR
#error "EXPECT_COMPOSITOR must be 0 or 1"
#endif

namespace kelvane {
namespace {

using test::grab_desktop;
using test::wait_until;

const QColor kBackground(0x20, 0x30, 0x40);

// The panel's blue (42, 107, 255) at alpha 50 over `below`, as an "over"
// composite of the premultiplied colour gives it.
QColor blue_over(const QColor& below) {
    auto channel = [](int blue_channel, int under) {
        const double premultiplied = std::round(blue_channel * 50 / 255.0);
        return int(std::lround(premultiplied + under * (255 - 50) / 255.0));
    };
    return QColor(channel(42, below.red()), channel(107, below.green()), channel(255, below.blue()));
}

QColor expected_fill() {
    return EXPECT_COMPOSITOR ? blue_over(kBackground) : blue_over(Qt::white);
}

bool near(const QColor& a, const QColor& b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string describe(const QColor& c) {
    return "(" + std::to_string(c.red()) + ", " + std::to_string(c.green()) + ", " + std::to_string(c.blue()) + ")";
}

class PanelOnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // A plain window of a known colour under the panels. (The compositing
        // manager paints its own root background, whatever xsetroot says.)
        backdrop_.setWindowFlags(Qt::FramelessWindowHint);
        QPalette palette = backdrop_.palette();
        palette.setColor(QPalette::Window, kBackground);
        backdrop_.setPalette(palette);
        backdrop_.setAutoFillBackground(true);
        backdrop_.setGeometry(40, 40, 600, 400);
        backdrop_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop_, ::kelvane::test::kWindowWaitMs));

        // The compositing manager is started beside the test; give it time.
        const bool running = wait_until([] { return QX11Info::isCompositingManagerRunning(); },
                                        EXPECT_COMPOSITOR ? 30000 : 300);
        ASSERT_EQ(running, bool(EXPECT_COMPOSITOR));
        EXPECT_EQ(panel_look().translucent, bool(EXPECT_COMPOSITOR));
    }

    QWidget backdrop_;

    // The window's pixels once what is on screen has settled: its fill shows
    // in the left margin (on a busy machine the compositing manager may not
    // have drawn it yet), and two looks in a row see the same.
    QImage settled(QWidget& window) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, ::kelvane::test::kWindowWaitMs));
        EXPECT_TRUE(wait_until([&] {
            const QImage now = grab_desktop(window.geometry());
            return near(now.pixelColor(4, now.height() / 2), expected_fill());
        })) << "the window's fill never showed";
        QImage last;
        QImage now = grab_desktop(window.geometry());
        for (int i = 0; i < 40 && now != last; ++i) {
            QTest::qWait(100);
            last = now;
            now = grab_desktop(window.geometry());
        }
        return now;
    }

    // Corners rounded with a radius of 8: pixels probed near the top-left
    // corner and mirrored to the other three. Those listed as background lie
    // wholly outside a radius-8 arc (and partly inside a radius-6 one); the
    // half-covered pixel on the diagonal is still background with a radius
    // of 10; the filled ones lie wholly inside.
    void expect_rounded_corners(const QImage& shot) {
        enum class Seen { Background, Covered, Fill };
        struct Probe {
            int x, y;
            Seen seen;
        };
        const Probe probes[] = {{0, 0, Seen::Background}, {1, 1, Seen::Background}, {3, 0, Seen::Background},
                                {0, 3, Seen::Background}, {2, 2, Seen::Covered},    {3, 3, Seen::Fill},
                                {8, 0, Seen::Fill},       {0, 8, Seen::Fill}};
        const int right = shot.width() - 1, bottom = shot.height() - 1;
        for (const auto& [mirror_x, mirror_y] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
            for (const Probe& probe : probes) {
                const QPoint p(mirror_x ? right - probe.x : probe.x, mirror_y ? bottom - probe.y : probe.y);
                const QColor c = shot.pixelColor(p);
                const std::string where = "pixel " + std::to_string(p.x()) + "," + std::to_string(p.y()) + " is " +
                                          describe(c);
                switch (probe.seen) {
                case Seen::Background: EXPECT_TRUE(near(c, kBackground, 1)) << where << ", not the background"; break;
                case Seen::Covered: EXPECT_FALSE(near(c, kBackground, 10)) << where << ", the background"; break;
                case Seen::Fill: EXPECT_TRUE(near(c, expected_fill())) << where << ", not the fill"; break;
                }
            }
        }
    }
};

TEST_F(PanelOnScreen, AnEmptyBoxIsOneEvenRoundedFillWithoutBorder) {
    OverlayWidget box;
    box.move(100, 100);
    box.show_answer(QString());
    const QImage shot = settled(box);
    ASSERT_EQ(shot.size(), box.size());
    expect_rounded_corners(shot);

    // Everything away from the rounded corners is the same blue, edges included.
    const QColor fill = expected_fill();
    int wrong = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const bool in_corner = (x < 8 || x >= shot.width() - 8) && (y < 8 || y >= shot.height() - 8);
            if (in_corner) continue;
            if (!near(shot.pixelColor(x, y), fill) && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << describe(shot.pixelColor(x, y))
                              << ", expected " << describe(fill);
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(PanelOnScreen, ACounterIsPaintedTheSameWay) {
    MultiShotDialog counter;
    counter.move(300, 100);
    counter.show();
    const QImage shot = settled(counter);
    expect_rounded_corners(shot);
    const QColor margin = shot.pixelColor(4, shot.height() / 2);
    EXPECT_TRUE(near(margin, expected_fill())) << describe(margin);
}

TEST_F(PanelOnScreen, AnAnswerWithArrowsIsWhiteTextOnTheBlue) {
    OverlayWidget box;
    box.move(100, 200);
    box.show_answer(QStringLiteral("答案是B，因为x=3所以选B"));
    QTest::keyClick(&box, Qt::Key_Right);
    const QImage shot = settled(box);
    // Screenshot kept beside the test program for a look by eye.
    shot.save(QString::fromLatin1(EXPECT_COMPOSITOR ? "answer-composited.png" : "answer-opaque.png"));
    expect_rounded_corners(shot);
    int bright = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (qGray(shot.pixel(x, y)) > 235) ++bright;
    EXPECT_GT(bright, 20) << "no white text to be seen";
}

}  // namespace
}  // namespace kelvane
