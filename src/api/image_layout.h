// The image as the scaler and the encoder see it: the size it is sent at,
// where the planes of a Yuv420 image lie, and whether an image holds every
// byte its size claims.
#pragma once

#include "base/screen_image.h"

#include <cstddef>
#include <cstdint>
#include <string>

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

// Where the three planes of a Yuv420 image lie in its pixels.
struct YuvPlanes {
    std::size_t offsets[3] = {};
    int strides[3] = {};
    std::size_t total = 0;
    const std::uint8_t* planes[3] = {};  // set by planes_of only
};

// The layout of a Yuv420 image of width x height. The planes get the
// strides of libavutil's own frames (which the scaler writes at its
// fastest, and may write a little past a row's end at), and the Y plane
// room for one more row when the height is odd (see pad_odd_edges).
// Throws ApiError when libavutil cannot lay it out.
YuvPlanes yuv_layout(int width, int height);

// yuv_layout of a Yuv420 image, with the addresses of its planes.
YuvPlanes planes_of(const ScreenImage& img);

// Repeats the last column and row of an odd-sized Y plane into the one
// beyond it, which the encoder reads too (it reads the Y plane in whole
// 2x2 blocks; this is the edge extension JPEG encoders make for any other
// input).
void pad_odd_edges(ScreenImage& img);

// Throws ApiError unless img has a positive size and holds every byte its
// layout and stride need.
void check_image(const ScreenImage& img);

// libav*'s own text for an error code.
std::string av_error_text(int code);

}  // namespace kelvane
