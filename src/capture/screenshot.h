// The whole monitor under the mouse pointer, in physical pixels.
#pragma once

#include "base/screen_image.h"
#include "platform/platform.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kelvane {

// The pointer position in physical desktop pixels; (0, 0) if unreadable.
platform::Point _cursor_pos_phys();

// Index of the first monitor containing `p` (left and top edges inside,
// right and bottom edges outside), else 0; nullopt when there is none.
std::optional<size_t> monitor_under(const std::vector<platform::MonitorRect>& monitors, platform::Point p);

// How a capture would arrive: the monitor's size in physical pixels, and
// the rows of each band it is handed over in.
struct CaptureShape {
    int width = 0;
    int height = 0;
    int band_rows = 0;
};

// Where monitors[index] lies in a picture of the whole desktop of the
// given size (a desktop's screenshot: every monitor, laid out as placed,
// at the desktop's own scale). The whole picture when it cannot be told.
platform::MonitorRect monitor_in_picture(const std::vector<platform::MonitorRect>& monitors, size_t index,
                                         int picture_width, int picture_height);

// Opens the capture facility ahead of the first capture, makes ready what
// a grab of the monitor under the pointer needs, and gives the shape of a
// capture of it now. Throws std::runtime_error like grab_cursor_screen.
CaptureShape warm_up_capture();

// Captures the monitor under the pointer, whole and unscaled. Throws
// std::runtime_error with a readable text on any failure.
ScreenImage grab_cursor_screen();

// The same capture band by band: `start` is called with the monitor's
// width and height and gives the sink that receives its rows, top to
// bottom. Where the display server shows nothing (Xwayland) and the
// desktop gives its own picture instead, `start` is called once more, with
// the size of that monitor's part of the picture; only the last call's
// rows are the capture. Failures of the sink pass through.
void grab_cursor_screen_rows(const std::function<platform::RowSink(int width, int height)>& start);

}  // namespace kelvane
