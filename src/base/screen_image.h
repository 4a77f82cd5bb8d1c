// One whole monitor as captured, in physical pixels, or already reduced to
// what is sent of it. Captures keep the system's own pixel order (4-byte
// blue, green, red, unused) so that no repacking pass is needed: the image
// pipeline converts while it scales.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvane {

enum class PixelLayout {
    Bgrx32,  // as grabbed from the screen
    Rgb24,   // tightly packed red, green, blue
    // Full-range Y, Cb and Cr planes (the JPEG encoder's own input), one
    // after another, chroma at half the width and height rounded up, rows
    // at the strides of libavutil's frames (api/image_layout.h): a capture
    // scaled down to the size it is sent at while it was taken, so that
    // the full frame was never kept.
    Yuv420,
};

struct ScreenImage {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next (of the Y plane for Yuv420)
    PixelLayout layout = PixelLayout::Bgrx32;
    std::vector<std::uint8_t> pixels;

    const std::uint8_t* data() const { return pixels.data(); }
    std::size_t size() const { return pixels.size(); }
    int bytes_per_pixel() const { return layout == PixelLayout::Bgrx32 ? 4 : layout == PixelLayout::Rgb24 ? 3 : 1; }
};

// Captures are large and never change once taken, so the flows share them
// instead of copying.
using ImageList = std::vector<std::shared_ptr<const ScreenImage>>;

}  // namespace kelvane
