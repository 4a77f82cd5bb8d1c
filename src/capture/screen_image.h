// One whole monitor as captured, in physical pixels. Captures keep the
// system's own pixel order (4-byte blue, green, red, unused) so that no
// repacking pass is needed: the image pipeline converts while it scales.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvane {

enum class PixelLayout {
    Bgrx32,  // as grabbed from the screen
    Rgb24,   // tightly packed red, green, blue
};

struct ScreenImage {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next
    PixelLayout layout = PixelLayout::Bgrx32;
    std::vector<std::uint8_t> pixels;

    int bytes_per_pixel() const { return layout == PixelLayout::Bgrx32 ? 4 : 3; }
};

// Captures are large (a 4K monitor is 33 MB) and never change once taken, so
// the flows share them instead of copying.
using ImageList = std::vector<std::shared_ptr<const ScreenImage>>;

}  // namespace kelvane
