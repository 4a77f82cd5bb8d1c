// The scaler reads a picture's own bytes and nothing after them, whether the
// rows come whole (32-bit ones are then scaled on both cores) or in bands.
#include "api/capture_reducer.h"
#include "api/image_layout.h"
#include "api/image_pipeline.h"
#include "page_end.h"
#include "synthetic_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kelvane {
namespace {

TEST(CaptureReducer, APictureIsReadNoFurtherThanItsLastPixel) {
    struct Case {
        ImageSize size;
        int row_padding;
    };
    const Case cases[] = {{{3840, 2160}, 0}, {{2156, 1000}, 0}, {{1601, 901}, 64}, {{1001, 1700}, 12}};
    for (const Case& c : cases) {
        for (const PixelLayout layout : {PixelLayout::Bgrx32, PixelLayout::Rgb24}) {
            SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + " padding " +
                         std::to_string(c.row_padding) + (layout == PixelLayout::Rgb24 ? " RGB" : " BGRX"));
            const ScreenImage screen = test::synthetic_screen(c.size.width, c.size.height, layout, c.row_padding);
            // The last row ends the picture: its padding is not there.
            const std::size_t bytes = static_cast<std::size_t>(screen.stride) * (screen.height - 1) +
                                      static_cast<std::size_t>(screen.width) * screen.bytes_per_pixel();
            const test::PageEndBuffer picture(bytes);
            std::copy_n(screen.data(), bytes, picture.data());
            const std::string expected = _img_to_data_url(screen);
            for (int band : {c.size.height, 68}) {
                CaptureReducer reducer(screen.width, screen.height, screen.layout);
                for (int first = 0; first < screen.height; first += band)
                    reducer.add_rows(picture.data() + static_cast<std::size_t>(first) * screen.stride, first,
                                     std::min(band, screen.height - first), screen.stride);
                EXPECT_TRUE(_img_to_data_url(reducer.finish()) == expected) << "band of " << band;
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
