#include "capture/screenshot.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvane {
namespace {

using platform::MonitorRect;
using platform::Point;

struct Case {
    const char* what;
    Point pointer;
    size_t expected;
};

// Left: 1920×1080 at the origin; right: 1280×1024 beside it; above-left: a
// monitor with negative coordinates; last: a duplicate of the first.
const std::vector<MonitorRect> kDesk = {
    {0, 0, 1920, 1080}, {1920, 0, 1280, 1024}, {-1600, -900, 1600, 900}, {0, 0, 1920, 1080}};

class MonitorUnder : public ::testing::TestWithParam<Case> {};

TEST_P(MonitorUnder, PicksTheFirstMonitorContainingThePointer) {
    const Case& c = GetParam();
    EXPECT_EQ(monitor_under(kDesk, c.pointer), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Edges, MonitorUnder,
    ::testing::Values(Case{"origin", {0, 0}, 0}, Case{"last column of the left", {1919, 500}, 0},
                      Case{"one further is the right", {1920, 500}, 1},
                      Case{"last row of the right", {2000, 1023}, 1},
                      Case{"below the right is a gap", {2000, 1024}, 0},
                      Case{"negative coordinates", {-1, -1}, 2}, Case{"top-left of negative", {-1600, -900}, 2},
                      Case{"left of everything", {-1601, 0}, 0}, Case{"far away", {100000, 100000}, 0}));

TEST(MonitorUnderEmpty, NoMonitorsGiveNothing) {
    EXPECT_EQ(monitor_under({}, {0, 0}), std::nullopt);
}

// On the virtual X server: the grab follows the pointer across two monitors.
TEST(GrabCursorScreen, CapturesTheWholeMonitorUnderThePointer) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_EQ(std::system("xsetroot -solid '#204060' && "
                          "xrandr --setmonitor LEFT 1200/300x1080/270+0+0 none && "
                          "xrandr --setmonitor RIGHT 720/180x600/150+1200+0 none && "
                          "xdotool mousemove 1200 599"), 0);
    ScreenImage right = grab_cursor_screen();
    std::system("xdotool mousemove 1919 1079");  // in the gap below the right monitor
    ScreenImage fallback = grab_cursor_screen();
    std::system("xrandr --delmonitor LEFT; xrandr --delmonitor RIGHT");

    EXPECT_EQ(right.width, 720);
    EXPECT_EQ(right.height, 600);
    EXPECT_EQ(right.layout, PixelLayout::Bgrx32);
    ASSERT_EQ(right.pixels.size(), size_t(right.stride) * right.height);
    EXPECT_EQ(right.pixels[0], 0x60);
    EXPECT_EQ(right.pixels[1], 0x40);
    EXPECT_EQ(right.pixels[2], 0x20);
    EXPECT_EQ(fallback.width, 1200);
    EXPECT_EQ(fallback.height, 1080);
}

}  // namespace
}  // namespace kelvane
