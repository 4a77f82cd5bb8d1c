// One whole monitor as captured, in physical pixels. Captures keep the
// system's own pixel order (4-byte blue, green, red, unused) so that no
// repacking pass is needed: the image pipeline converts while it scales.
#pragma once

#include <cstddef>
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
    // The pixels: owned (an image made in memory), or lent by the capture
    // (its shared-memory segment, which is not grabbed into again while any
    // image still holds it) so that a capture is never copied.
    std::vector<std::uint8_t> pixels;
    std::shared_ptr<const std::uint8_t> lent_pixels;
    std::size_t lent_size = 0;

    const std::uint8_t* data() const { return lent_pixels ? lent_pixels.get() : pixels.data(); }
    std::size_t size() const { return lent_pixels ? lent_size : pixels.size(); }
    int bytes_per_pixel() const { return layout == PixelLayout::Bgrx32 ? 4 : 3; }
};

// Captures are large (a 4K monitor is 33 MB) and never change once taken, so
// the flows share them instead of copying.
using ImageList = std::vector<std::shared_ptr<const ScreenImage>>;

}  // namespace kelvane
