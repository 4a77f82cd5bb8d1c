// A screen image as it is sent: reduced to at most MAX_EDGE pixels on the
// longer side (capture_reducer.h), JPEG at JPEG_Q (TurboJPEG), Base64.
#pragma once

#include "base/screen_image.h"

#include <string>

namespace kelvane {

// "data:image/jpeg;base64," and the Base64 of the JPEG. A Yuv420 image (a
// capture reduced while it was taken) is encoded as it is, an image in a
// capture's layout reduced first when it is larger than MAX_EDGE: both give
// the same bytes. Throws ApiError when the image is malformed or the scaler
// or encoder fails.
std::string _img_to_data_url(const ScreenImage& img);

}  // namespace kelvane
