#include "capture/screenshot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kelvane {

namespace {

const char* const kScreenHiddenAdvice = "请安装并运行桌面的截图门户 xdg-desktop-portal，或登录 X11（Xorg）会话后再截图";
// Long enough for a desktop that asks the user once for permission to get
// the answer while the user reads its question.
constexpr int kDesktopScreenshotWaitMs = 15000;

}  // namespace

platform::MonitorRect monitor_in_picture(const std::vector<platform::MonitorRect>& monitors, size_t index,
                                         int picture_width, int picture_height) {
    int64_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (const auto& m : monitors) {
        left = std::min<int64_t>(left, m.left);
        top = std::min<int64_t>(top, m.top);
        right = std::max<int64_t>(right, int64_t(m.left) + m.width);
        bottom = std::max<int64_t>(bottom, int64_t(m.top) + m.height);
    }
    if (monitors.empty() || index >= monitors.size() || right <= left || bottom <= top)
        return {0, 0, picture_width, picture_height};
    // The desktop draws the picture at its own scale: edges are mapped in
    // proportion, so neighbouring monitors share their edge exactly.
    auto map = [](int64_t v, int64_t from, int64_t span, int size) {
        return static_cast<int>(std::clamp<int64_t>((v - from) * size / span, 0, size));
    };
    const auto& m = monitors[index];
    const int x0 = map(m.left, left, right - left, picture_width);
    const int x1 = map(int64_t(m.left) + m.width, left, right - left, picture_width);
    const int y0 = map(m.top, top, bottom - top, picture_height);
    const int y1 = map(int64_t(m.top) + m.height, top, bottom - top, picture_height);
    if (x1 <= x0 || y1 <= y0) return {0, 0, picture_width, picture_height};
    return {x0, y0, x1 - x0, y1 - y0};
}

platform::Point _cursor_pos_phys() {
    try {
        platform::CaptureContext context;
        return context.pointer();
    } catch (const std::runtime_error&) {
        return {};  // as a failed read: the primary monitor
    }
}

std::optional<size_t> monitor_under(const std::vector<platform::MonitorRect>& monitors, platform::Point p) {
    if (monitors.empty()) return std::nullopt;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        // 64-bit sums: a hostile rectangle must not overflow into a match.
        if (p.x >= m.left && int64_t(p.x) < int64_t(m.left) + m.width && p.y >= m.top &&
            int64_t(p.y) < int64_t(m.top) + m.height)
            return i;
    }
    return 0;
}

CaptureShape warm_up_capture() {
    platform::CaptureContext context;
    const platform::Point pointer = context.pointer();
    const auto monitors = context.monitors();
    const auto index = monitor_under(monitors, pointer);
    if (!index) throw std::runtime_error("没有找到可截取的显示器");
    const platform::MonitorRect& monitor = monitors[*index];
    const int band_rows = context.prepare_grab(monitor);
    return {monitor.width, monitor.height, band_rows};
}

void grab_cursor_screen_rows(const std::function<platform::RowSink(int width, int height)>& start) {
    std::vector<platform::MonitorRect> monitors;
    size_t index = 0;
    std::string hidden;
    {
        platform::CaptureContext context;
        const platform::Point pointer = context.pointer();
        monitors = context.monitors();
        const auto under = monitor_under(monitors, pointer);
        if (!under) throw std::runtime_error("没有找到可截取的显示器");
        index = *under;
        const platform::MonitorRect& monitor = monitors[index];
        try {
            context.grab_rows(monitor, start(monitor.width, monitor.height));
            return;
        } catch (const platform::ScreenHidden& e) {
            hidden = e.what();
        }
    }  // the display connection is let go before the desktop is asked
    // The desktop's own picture, where it offers one; else what the user
    // can do goes with the cause, into the log line too.
    auto picture = platform::desktop_screenshot(kDesktopScreenshotWaitMs);
    if (!picture) throw std::runtime_error(hidden + "；" + kScreenHiddenAdvice);
    const platform::MonitorRect cut = monitor_in_picture(monitors, index, picture->width, picture->height);
    const std::uint8_t* first = picture->data.data() + static_cast<std::size_t>(cut.top) * picture->stride +
                                static_cast<std::size_t>(cut.left) * 4;
    start(cut.width, cut.height)(first, 0, cut.height, picture->stride);
}

ScreenImage grab_cursor_screen() {
    ScreenImage image;
    image.layout = PixelLayout::Bgrx32;
    grab_cursor_screen_rows([&](int width, int height) {
        image.width = width;
        image.height = height;
        image.stride = width * 4;
        image.pixels.resize(static_cast<std::size_t>(image.stride) * height);
        return [&](const std::uint8_t* rows, int first_row, int row_count, int stride) {
            for (int i = 0; i < row_count; ++i)
                std::memcpy(&image.pixels[static_cast<std::size_t>(first_row + i) * image.stride],
                            rows + static_cast<std::size_t>(i) * stride, static_cast<std::size_t>(image.stride));
        };
    });
    return image;
}

}  // namespace kelvane
