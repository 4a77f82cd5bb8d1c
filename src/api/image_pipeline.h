// Screen image to JPEG data URL: Lanczos-3 down to at most MAX_EDGE pixels
// on the longer side, JPEG at JPEG_Q, Base64.
#pragma once

#include "capture/screen_image.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

struct ImageSize {
    int width = 0;
    int height = 0;
    bool operator==(const ImageSize& o) const { return width == o.width && height == o.height; }
};

// The size an image of width x height is sent at: unchanged when its longer
// side is at most MAX_EDGE, else both sides times MAX_EDGE / longer side,
// in double, truncated, at least 1 (so 2156x1000 gives 1599x742).
ImageSize _scaled_size(int width, int height);

// "data:image/jpeg;base64," and the Base64 of the JPEG. Throws ApiError when
// the image is malformed or the scaler or encoder fails.
std::string _img_to_data_url(const ScreenImage& img);

// The JPEG bytes that _img_to_data_url encodes.
std::vector<std::uint8_t> _encode_jpeg(const ScreenImage& img);

// Sets up, and keeps ready, the scaler that a capture of width x height
// arriving in bands of band_rows would need, and runs it once, so that a
// first capture finds its scaler, the scaler's threads and the buffer it
// reduces into made and touched (the set-up and the first touches cost
// about as much as a scaling). Throws ApiError when the scaler cannot be
// made.
void _prepare_scaler(int width, int height, int band_rows);

// Scalers set up so far in this process (tests see whether a capture
// found its scaler ready).
int _scalers_made();

// Builds, from a capture of width x height that arrives in bands (top to
// bottom, every row once), the image as it will be encoded: scaled down to
// _scaled_size while the rows arrive when it is larger than MAX_EDGE (a
// Yuv420 image; on both cores when all rows come in one band), else a copy
// in the capture's own layout. Encoding the
// result gives the same bytes as encoding the whole capture. Throws ApiError
// for a size it cannot take, rows out of order, or a capture left short.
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
    int _scaling_threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A whole image through CaptureReducer.
ScreenImage _reduce_for_sending(const ScreenImage& img);

// A capture as the flows share it. When its last holder lets go, the buffer
// of a capture reduced while it was taken is kept for the next reduction:
// fresh megabytes cost their first touches again at every question (about
// 6 ms for a 4K screen's on a virtual machine), a kept buffer nothing. One
// buffer is kept, the largest given back.
std::shared_ptr<const ScreenImage> share_capture(ScreenImage image);
// The bytes of the buffer kept now (0 when none).
std::size_t _kept_capture_bytes();

// Tightly packed 8-bit RGB.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// The resampler alone, to RGB at the given size (for the quality check and
// the benchmark; the pipeline itself goes straight to JPEG's colour space).
RgbImage _scale_to_rgb(const ScreenImage& img, ImageSize size);

}  // namespace kelvane
