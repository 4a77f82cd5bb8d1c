#include "capture/screenshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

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

// A desktop's picture of every monitor, cut back to one.
TEST(MonitorInPicture, CutsTheMonitorsShareOfTheDesktopsPicture) {
    // sway's two outputs: 1280×720 and 800×600 to its right; the picture is
    // their bounding box, 2080×720.
    const std::vector<MonitorRect> sway = {{0, 0, 1280, 720}, {1280, 0, 800, 600}};
    // A desk reaching into negative coordinates, drawn at twice its size.
    const std::vector<MonitorRect> left_of = {{0, 0, 1920, 1080}, {-1280, 56, 1280, 1024}};
    struct Cut {
        const char* what;
        const std::vector<MonitorRect>* monitors;
        size_t index;
        int picture_width, picture_height;
        MonitorRect expected;
    };
    const std::vector<MonitorRect> one = {{0, 0, 1920, 1080}};
    const Cut cuts[] = {
        {"the only monitor is the whole picture", &one, 0, 1920, 1080, {0, 0, 1920, 1080}},
        {"the only monitor, picture at another scale", &one, 0, 2880, 1620, {0, 0, 2880, 1620}},
        {"first of two", &sway, 0, 2080, 720, {0, 0, 1280, 720}},
        {"second of two, the empty strip below it left out", &sway, 1, 2080, 720, {1280, 0, 800, 600}},
        {"negative coordinates, twice the size", &left_of, 1, 6400, 2160, {0, 112, 2560, 2048}},
        {"the primary right of it", &left_of, 0, 6400, 2160, {2560, 0, 3840, 2160}},
        {"an index past the list: the whole picture", &sway, 5, 2080, 720, {0, 0, 2080, 720}},
    };
    for (const Cut& c : cuts) {
        const MonitorRect got = monitor_in_picture(*c.monitors, c.index, c.picture_width, c.picture_height);
        EXPECT_EQ(std::make_tuple(got.left, got.top, got.width, got.height),
                  std::make_tuple(c.expected.left, c.expected.top, c.expected.width, c.expected.height))
            << c.what;
    }
    EXPECT_EQ(monitor_in_picture({}, 0, 640, 480).width, 640);
}

TEST(MonitorUnderEmpty, NoMonitorsGiveNothing) {
    EXPECT_EQ(monitor_under({}, {0, 0}), std::nullopt);
}

// The root window's pixels in a rectangle, read by another program (RGB).
std::string root_pixels(int x, int y, int w, int h) {
    const std::string command = "import -window root -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                                std::to_string(x) + "+" + std::to_string(y) + " -depth 8 rgb:-";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

std::string as_rgb(const ScreenImage& image) {
    std::string rgb;
    rgb.reserve(size_t(image.width) * image.height * 3);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* row = image.data() + size_t(y) * image.stride;
        for (int x = 0; x < image.width; ++x) {
            rgb += char(row[x * 4 + 2]);
            rgb += char(row[x * 4 + 1]);
            rgb += char(row[x * 4 + 0]);
        }
    }
    return rgb;
}

// On the virtual X server: two monitors side by side on one wide screen,
// the right one lower, its top edge on a row the pattern does not repeat
// on, so that a grab of the wrong rows cannot match.
class TwoMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
        // A pattern, so that a grab of the wrong place cannot match.
        ASSERT_EQ(std::system("xsetroot -mod 7 5 -fg '#d04010' -bg '#2050a0' && "
                              "xrandr --setmonitor LEFT 1200/300x1080/270+0+0 none && "
                              "xrandr --setmonitor RIGHT 720/180x600/150+1200+302 none"), 0);
    }
    void TearDown() override { std::system("xrandr --delmonitor LEFT; xrandr --delmonitor RIGHT"); }

    ScreenImage grab_at(int x, int y) {
        std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)).c_str());
        return grab_cursor_screen();
    }
};

TEST_F(TwoMonitors, TheGrabFollowsThePointerAndHoldsExactlyThatMonitorsPixels) {
    const std::string left = root_pixels(0, 0, 1200, 1080);
    const std::string right = root_pixels(1200, 302, 720, 600);
    ASSERT_EQ(left.size(), 1200u * 1080 * 3);
    ASSERT_EQ(right.size(), 720u * 600 * 3);

    struct Case { const char* what; int x, y; bool right; };
    const Case cases[] = {{"last column of the left", 1199, 500, false},
                          {"one past it", 1200, 500, true},
                          {"above the right: on no monitor", 1500, 301, false},
                          {"first row of the right", 1500, 302, true},
                          {"last row of the right", 1500, 901, true},
                          {"below the right: on no monitor", 1500, 902, false},
                          {"bottom-right corner of the screen", 1919, 1079, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScreenImage image = grab_at(c.x, c.y);
        EXPECT_EQ(image.layout, PixelLayout::Bgrx32);
        ASSERT_EQ(image.size(), size_t(image.stride) * image.height);
        EXPECT_EQ(image.width, c.right ? 720 : 1200);
        EXPECT_EQ(image.height, c.right ? 600 : 1080);
        EXPECT_TRUE(as_rgb(image) == (c.right ? right : left)) << "pixels differ from the screen";
    }
}

TEST(PointerPosition, IsReadFromTheDisplayAndIsTheOriginWhenThereIsNone) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_EQ(std::system("xdotool mousemove 321 123"), 0);
    const Point read = _cursor_pos_phys();
    EXPECT_EQ(read.x, 321);
    EXPECT_EQ(read.y, 123);

    const std::string saved = std::getenv("DISPLAY");
    setenv("DISPLAY", ":9999", 1);
    const Point none = _cursor_pos_phys();
    setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(none.x, 0);
    EXPECT_EQ(none.y, 0);
}

}  // namespace
}  // namespace kelvane
