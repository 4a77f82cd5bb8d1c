#include "capture/capture_as_sent.h"

#include "api/capture_reducer.h"
#include "base/road_marks.h"
#include "capture/screenshot.h"

#include <memory>

namespace kelvane {

ScreenImage grab_cursor_screen_as_sent() {
    std::unique_ptr<CaptureReducer> reducer;
    grab_cursor_screen_rows([&](int width, int height) {
        road::mark("monitor found");
        reducer = std::make_unique<CaptureReducer>(width, height);
        road::mark("scaler ready");
        return [&](const std::uint8_t* rows, int first_row, int row_count, int stride) {
            reducer->add_rows(rows, first_row, row_count, stride);
        };
    });
    road::mark("last band scaled");
    return reducer->finish();
}

}  // namespace kelvane
