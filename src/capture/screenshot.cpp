#include "capture/screenshot.h"

#include <stdexcept>

namespace kelvane {

platform::Point _cursor_pos_phys() {
    return platform::cursor_position();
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

std::pair<int, int> warm_up_capture() {
    const platform::Point pointer = _cursor_pos_phys();
    platform::CaptureContext context;
    const auto monitors = context.monitors();
    const auto index = monitor_under(monitors, pointer);
    if (!index) throw std::runtime_error("没有找到可截取的显示器");
    return {monitors[*index].width, monitors[*index].height};
}

ScreenImage grab_cursor_screen() {
    const platform::Point pointer = _cursor_pos_phys();
    platform::CaptureContext context;
    const auto monitors = context.monitors();
    const auto index = monitor_under(monitors, pointer);
    if (!index) throw std::runtime_error("没有找到可截取的显示器");
    platform::BgrxPixels grabbed = context.grab(monitors[*index]);

    ScreenImage image;
    image.width = grabbed.width;
    image.height = grabbed.height;
    image.stride = grabbed.stride;
    image.layout = PixelLayout::Bgrx32;
    image.pixels = std::move(grabbed.data);
    image.lent_pixels = std::move(grabbed.lent);
    image.lent_size = grabbed.lent_size;
    return image;
}

}  // namespace kelvane
