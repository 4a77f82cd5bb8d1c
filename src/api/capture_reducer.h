// A capture reduced while it arrives to what will be sent of it, so that a
// full frame is never held; the buffer such a capture lies in, kept for the
// next one; and the warm-up that makes both ready before the first
// question.
#pragma once

#include "base/screen_image.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvane {

// Builds, from a capture of width x height that arrives in bands (top to
// bottom, every row once), the image as it will be encoded: when it is
// larger than MAX_EDGE, scaled down to _scaled_size while the rows arrive
// (a Yuv420 image; BandScaler says on how many threads), else a copy in the
// capture's own layout. Encoding the result gives the same bytes as
// encoding the whole capture. Throws ApiError for a size it cannot take,
// rows out of order, or a capture left short.
class CaptureReducer {
public:
    CaptureReducer(int width, int height, PixelLayout layout = PixelLayout::Bgrx32);
    ~CaptureReducer();
    CaptureReducer(const CaptureReducer&) = delete;
    CaptureReducer& operator=(const CaptureReducer&) = delete;

    void add_rows(const std::uint8_t* rows, int first_row, int row_count, int stride);
    // After the last row.
    ScreenImage finish();
    // The threads its scaler works on, once rows came (0 before, and when
    // the capture is sent at its own size).
    int scaling_threads_for_testing() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A whole image through CaptureReducer; a Yuv420 image as it is.
ScreenImage _reduce_for_sending(const ScreenImage& img);

// A capture as the flows share it. When its last holder lets go, the buffer
// of a capture reduced while it was taken is kept for the next reduction:
// fresh megabytes cost their first touches again at every question (about
// 6 ms for a 4K screen's on a virtual machine), a kept buffer nothing. One
// buffer is kept, the largest given back.
std::shared_ptr<const ScreenImage> share_capture(ScreenImage image);
// The bytes of the buffer kept now (0 when none).
std::size_t kept_capture_bytes_for_testing();

// Sets up, and keeps ready, the scaler that a capture of width x height
// arriving in bands of band_rows would need, and runs it once, so that a
// first capture finds its scaler, the scaler's threads and the buffer it
// reduces into made and touched (the set-up and the first touches cost
// about as much as a scaling). Throws ApiError when the scaler cannot be
// made.
void _prepare_scaler(int width, int height, int band_rows);

}  // namespace kelvane
