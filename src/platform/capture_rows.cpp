// What both capture facilities share: a whole grab is its bands copied
// into one buffer; how a grab that shows nothing is recognised.
#include "platform/platform.h"

#include <algorithm>
#include <cstring>

namespace platform {

bool is_xwayland_monitor_name(const std::string& name) {
    static const std::string prefix = "XWAYLAND";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool rows_all_zero(const std::uint8_t* rows, int row_bytes, int row_count, int stride) {
    for (int r = 0; r < row_count; ++r) {
        const std::uint8_t* row = rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
        // A screen that shows anything has a non-zero byte within its first
        // rows: the scan ends there.
        if (std::any_of(row, row + row_bytes, [](std::uint8_t b) { return b != 0; })) return false;
    }
    return true;
}

BgrxPixels CaptureContext::grab(const MonitorRect& rect) {
    BgrxPixels out;
    out.width = rect.width;
    out.height = rect.height;
    out.stride = rect.width * 4;
    grab_rows(rect, [&](const std::uint8_t* rows, int first_row, int row_count, int stride) {
        if (out.data.empty()) out.data.resize(static_cast<std::size_t>(out.stride) * out.height);
        for (int i = 0; i < row_count; ++i)
            std::memcpy(&out.data[static_cast<std::size_t>(first_row + i) * out.stride],
                        rows + static_cast<std::size_t>(i) * stride, static_cast<std::size_t>(out.stride));
    });
    return out;
}

}  // namespace platform
