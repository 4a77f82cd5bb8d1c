// A question's capture, reduced while it is taken to what will be sent of
// it, so that a full frame is never held (a multi-shot question keeps
// several captures until it is sent).
#pragma once

#include "base/screen_image.h"

namespace kelvane {

// The monitor under the pointer, as CaptureReducer makes it: encoding it
// gives the same bytes as encoding grab_cursor_screen()'s whole capture.
// Throws like grab_cursor_screen, and ApiError when the scaler fails.
ScreenImage grab_cursor_screen_as_sent();

}  // namespace kelvane
