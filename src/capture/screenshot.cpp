#include "capture/screenshot.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kelvane {

namespace {
const char* const kScreenHiddenAdvice = "请登录 X11（Xorg）会话后再截图";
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
    platform::CaptureContext context;
    const platform::Point pointer = context.pointer();
    const auto monitors = context.monitors();
    const auto index = monitor_under(monitors, pointer);
    if (!index) throw std::runtime_error("没有找到可截取的显示器");
    const platform::MonitorRect& monitor = monitors[*index];
    try {
        context.grab_rows(monitor, start(monitor.width, monitor.height));
    } catch (const platform::ScreenHidden& e) {
        // What the user can do goes with the cause, into the log line too.
        throw std::runtime_error(std::string(e.what()) + "；" + kScreenHiddenAdvice);
    }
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
