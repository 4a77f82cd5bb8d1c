// What both capture facilities share: a whole grab is its bands copied
// into one buffer.
#include "platform/platform.h"

#include <cstring>

namespace platform {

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
