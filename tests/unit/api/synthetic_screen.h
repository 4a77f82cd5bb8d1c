// Deterministic screen-like test images: flat window backgrounds, a title
// bar, blocks of small dark glyph strokes (text-like, high frequency), a
// smooth colour gradient with grain (photo-like) and coloured buttons.
#pragma once

#include "base/screen_image.h"

#include <algorithm>
#include <cstdint>

namespace kelvane::test {

inline ScreenImage synthetic_screen(int width, int height, PixelLayout layout = PixelLayout::Bgrx32,
                                    int row_padding = 0) {
    ScreenImage img;
    img.width = width;
    img.height = height;
    img.layout = layout;
    img.stride = width * img.bytes_per_pixel() + row_padding;
    img.pixels.assign(static_cast<std::size_t>(img.stride) * height, 0xA5);  // padding stays junk

    // Position hashes, so both layouts of one size hold the same picture.
    auto noise = [](int x, int y, std::uint32_t salt) {
        std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^
                          (static_cast<std::uint32_t>(y) + salt) * 2246822519u;
        h ^= h >> 15;
        h *= 2654435761u;
        return h >> 8;
    };
    // One glyph pattern per (cell column, cell row) of a 9x16 grid.
    auto glyph_ink = [](int cx, int cy, int gx, int gy) {
        const std::uint32_t h = (static_cast<std::uint32_t>(cx) * 73856093u) ^
                                (static_cast<std::uint32_t>(cy) * 19349663u);
        if ((h & 7) == 0) return 0;  // a blank between words
        const bool vertical = ((h >> 3) & 3) == static_cast<std::uint32_t>(gx % 4) && gy > 3 && gy < 13;
        const bool horizontal = ((h >> 5) & 7) == static_cast<std::uint32_t>(gy % 8) && gx > 0 && gx < 7;
        const bool dot = ((h >> 8) & 15) == static_cast<std::uint32_t>((gx + gy) % 16);
        if (vertical || horizontal) return 230;
        return dot ? 120 : 0;
    };

    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = img.pixels.data() + static_cast<std::size_t>(y) * img.stride;
        for (int x = 0; x < width; ++x) {
            int r = 245, g = 246, b = 248;  // window background
            const int fx = x * 1000 / width, fy = y * 1000 / height;
            if (fy < 40) {
                r = 32, g = 40, b = 60;  // title bar
            } else if (fx > 620 && fy > 120 && fy < 560) {
                // photo-like: gradient plus grain
                const int grain = static_cast<int>(noise(x, y, 1) % 17) - 8;
                r = std::clamp(40 + fx / 3 + grain, 0, 255);
                g = std::clamp(60 + fy / 3 + grain, 0, 255);
                b = std::clamp(200 - fx / 6 + grain, 0, 255);
            } else if (fx > 60 && fx < 580 && fy > 80) {
                // text block: lines of 16 px with 8 px leading
                const int line = (y % 24);
                if (line < 16) {
                    const int ink = glyph_ink(x / 9, y / 24, x % 9, line);
                    r = 245 - ink, g = 246 - ink, b = 248 - ink / 2;
                }
            } else if (fx > 650 && fy > 620 && fy < 700 && (fx / 110) % 2 == 0) {
                r = 30, g = 120, b = 220;  // buttons
            }
            std::uint8_t* px = row + static_cast<std::ptrdiff_t>(x) * img.bytes_per_pixel();
            if (layout == PixelLayout::Bgrx32) {
                px[0] = static_cast<std::uint8_t>(b);
                px[1] = static_cast<std::uint8_t>(g);
                px[2] = static_cast<std::uint8_t>(r);
                px[3] = static_cast<std::uint8_t>(noise(x, y, 2));  // the unused byte holds anything
            } else {
                px[0] = static_cast<std::uint8_t>(r);
                px[1] = static_cast<std::uint8_t>(g);
                px[2] = static_cast<std::uint8_t>(b);
            }
        }
    }
    return img;
}

}  // namespace kelvane::test
