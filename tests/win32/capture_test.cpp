// Pointer position, monitor list and grabs of the desktop the run script
// prepared (a solid root colour, a known screen size, a known pointer spot).

#include "expectations.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return out << text;
}

Rgb pixel_at(const platform::BgrxPixels& image, int x, int y) {
    const std::uint8_t* p = image.data.data() + static_cast<std::size_t>(y) * image.stride + x * 4;
    return {p[2], p[1], p[0]};
}

Rgb from_rgb(std::uint32_t rgb) {
    return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
            static_cast<std::uint8_t>(rgb)};
}

int screen_width() {
    return desktop_expectations().screen_width.value_or(GetSystemMetrics(SM_CXSCREEN));
}
int screen_height() {
    return desktop_expectations().screen_height.value_or(GetSystemMetrics(SM_CYSCREEN));
}

// ---- pointer --------------------------------------------------------------

TEST(CursorPosition, StartsWhereTheDesktopPutItAndFollowsTheSystemPointer) {
    const auto& expected = desktop_expectations();
    if (expected.pointer_x) {
        platform::CaptureContext context;
        const platform::Point start = context.pointer();
        EXPECT_EQ(start.x, *expected.pointer_x);
        EXPECT_EQ(start.y, *expected.pointer_y);
    }
    const int w = screen_width(), h = screen_height();
    const POINT spots[] = {{0, 0}, {w - 1, h - 1}, {w / 2, 7}, {13, h / 2}, {w - 1, 0}};
    for (const POINT& spot : spots) {
        ASSERT_TRUE(SetCursorPos(spot.x, spot.y));
        platform::CaptureContext context;
        const platform::Point read = context.pointer();
        EXPECT_EQ(read.x, spot.x);
        EXPECT_EQ(read.y, spot.y);
    }
}

// ---- monitors -------------------------------------------------------------

TEST(Monitors, FirstIsThePrimaryScreenInPhysicalPixels) {
    platform::CaptureContext context;
    const auto monitors = context.monitors();
    ASSERT_GE(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].left, 0);
    EXPECT_EQ(monitors[0].top, 0);
    EXPECT_EQ(monitors[0].width, screen_width());
    EXPECT_EQ(monitors[0].height, screen_height());
    EXPECT_EQ(monitors[0].width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(monitors[0].height, GetSystemMetrics(SM_CYSCREEN));
    for (const auto& m : monitors) {
        EXPECT_GT(m.width, 0);
        EXPECT_GT(m.height, 0);
    }
}

// ---- grab -----------------------------------------------------------------

TEST(Grab, WholeMonitorIsTheRootColourInBlueGreenRedOrder) {
    const auto root = desktop_expectations().root_rgb;
    if (!root) GTEST_SKIP() << "no known root colour (pass --root=RRGGBB)";
    const Rgb expected = from_rgb(*root);

    platform::CaptureContext context;
    const platform::MonitorRect monitor = context.monitors().at(0);
    const platform::BgrxPixels image = context.grab(monitor);
    ASSERT_EQ(image.width, monitor.width);
    ASSERT_EQ(image.height, monitor.height);
    ASSERT_EQ(image.stride, monitor.width * 4);
    ASSERT_EQ(image.data.size(), static_cast<std::size_t>(image.stride) * image.height);

    // The raw bytes of the first pixel: blue, green, red.
    EXPECT_EQ(image.data[0], expected.b);
    EXPECT_EQ(image.data[1], expected.g);
    EXPECT_EQ(image.data[2], expected.r);

    const int w = image.width, h = image.height;
    const POINT samples[] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, h / 2}};
    for (const POINT& s : samples) EXPECT_EQ(pixel_at(image, s.x, s.y), expected) << s.x << "," << s.y;

    long other = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) other += !(pixel_at(image, x, y) == expected);
    EXPECT_EQ(other, 0) << "pixels that are not the root colour";
}

// A borderless window of a known colour at a known place on the desktop.
class ColourPatch {
public:
    ColourPatch(RECT where, COLORREF colour) : brush_(CreateSolidBrush(colour)) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = brush_;
        wc.lpszClassName = L"KelvaneColourPatch";
        RegisterClassW(&wc);
        window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
                                  wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, where.left, where.top,
                                  where.right - where.left, where.bottom - where.top, nullptr,
                                  nullptr, wc.hInstance, nullptr);
        UpdateWindow(window_);
    }
    ~ColourPatch() {
        DestroyWindow(window_);
        UnregisterClassW(L"KelvaneColourPatch", GetModuleHandleW(nullptr));
        DeleteObject(brush_);
    }
    ColourPatch(const ColourPatch&) = delete;
    ColourPatch& operator=(const ColourPatch&) = delete;
    bool ok() const { return window_ != nullptr; }

private:
    HBRUSH brush_;
    HWND window_ = nullptr;
};

void pump_messages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

TEST(Grab, RectangleIsTakenAtItsDesktopOffset) {
    const auto root_rgb = desktop_expectations().root_rgb;
    if (!root_rgb) GTEST_SKIP() << "no known root colour (pass --root=RRGGBB)";
    const Rgb root = from_rgb(*root_rgb);
    const Rgb patch_colour{0xab, 0xcd, 0xef};
    const RECT patch_rect{100, 60, 150, 100};  // 50 x 40, last pixel (149, 99)
    ColourPatch patch(patch_rect, RGB(patch_colour.r, patch_colour.g, patch_colour.b));
    ASSERT_TRUE(patch.ok());

    const platform::MonitorRect area{90, 50, 70, 60};  // patch at (10, 10)..(59, 49) inside
    platform::BgrxPixels image;
    // Until the window has reached the screen, with a ceiling that only ends
    // a hung run: a busy machine can take seconds.
    for (int tries = 0; tries < 1200; ++tries) {
        pump_messages();
        platform::CaptureContext context;
        image = context.grab(area);
        if (pixel_at(image, 30, 30) == patch_colour) break;
        Sleep(50);
    }
    ASSERT_EQ(image.width, 70);
    ASSERT_EQ(image.height, 60);
    ASSERT_EQ(image.stride, 280);

    struct Probe {
        int x, y;
        Rgb colour;
    };
    const Probe probes[] = {
        {0, 0, root},          {9, 9, root},           {10, 10, patch_colour},
        {59, 49, patch_colour}, {60, 49, root},         {59, 50, root},
        {9, 30, root},         {10, 30, patch_colour}, {69, 59, root},
    };
    for (const Probe& p : probes) EXPECT_EQ(pixel_at(image, p.x, p.y), p.colour) << p.x << "," << p.y;
}

TEST(Grab, WholeRectangleIsOneMomentHandedOnAsOneBand) {
    // One blit of the whole rectangle, handed on whole: the scaler can then
    // split it between both cores. Bands blitted one by one would tear.
    platform::CaptureContext context;
    const platform::MonitorRect monitor = context.monitors().at(0);
    EXPECT_EQ(context.prepare_grab(monitor), monitor.height);
    int calls = 0;
    context.grab_rows(monitor, [&](const std::uint8_t* rows, int first_row, int row_count, int stride) {
        ++calls;
        EXPECT_NE(rows, nullptr);
        EXPECT_EQ(first_row, 0);
        EXPECT_EQ(row_count, monitor.height);
        EXPECT_EQ(stride, monitor.width * 4);
    });
    EXPECT_EQ(calls, 1);
}

TEST(Grab, EmptyOrImpossibleRectangleFailsWithReadableText) {
    platform::CaptureContext context;
    struct Case {
        platform::MonitorRect rect;
        const char* words;
    };
    const Case cases[] = {
        {{0, 0, 0, 10}, "empty"},
        {{0, 0, 10, 0}, "empty"},
        {{0, 0, -5, 10}, "empty"},
        {{0, 0, 10, -1}, "empty"},
        {{0, 0, 100000, 100000}, "too large"},
    };
    for (const Case& c : cases) {
        try {
            context.grab(c.rect);
            ADD_FAILURE() << "no failure for " << c.rect.width << " x " << c.rect.height;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
        }
    }
}

TEST(Grab, ContextsOpenAndCloseRepeatedly) {
    // Every grab opens and releases its own screen DC, memory DC and bitmap;
    // a leak would run the process out of GDI handles long before 300.
    for (int i = 0; i < 300; ++i) {
        platform::CaptureContext context;
        const auto image = context.grab({0, 0, 64, 64});
        ASSERT_EQ(image.data.size(), 64u * 64u * 4u) << "round " << i;
    }
}

}  // namespace
