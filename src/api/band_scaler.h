// Lanczos-3 scaling (libswscale) of a picture whose rows arrive in bands,
// top to bottom, into planes the caller owns; and the resampler alone, to
// RGB, for the quality check and the benchmark.
#pragma once

#include "api/image_layout.h"

#include <cstdint>
#include <memory>
#include <vector>

struct SwsContext;

namespace kelvane {

struct SwsContextDeleter {
    void operator()(SwsContext* c) const;
};
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;

// What a scaler is set up for (formats are libavutil's AVPixelFormat).
struct ScalerKey {
    int src_w, src_h, src_format, dst_w, dst_h, dst_format;
    int threads = 1;
    bool operator==(const ScalerKey& o) const {
        return src_w == o.src_w && src_h == o.src_h && src_format == o.src_format && dst_w == o.dst_w &&
               dst_h == o.dst_h && dst_format == o.dst_format && threads == o.threads;
    }
};

// Scales a picture of `source` size in `source_layout` (Bgrx32 or Rgb24)
// to `target` size in `target_layout` (Yuv420, full range, as the JPEG
// encoder takes it; or Rgb24), writing into planes[i] at strides[i] (one
// plane for Rgb24). The bands may be as small as one row, and the result
// is the same byte for byte whatever their size. The scaler is taken, from
// a small cache of ready ones, with the first band, which tells whether the
// picture comes whole (see scaling_threads). Throws ApiError when the
// scaler fails or the rows do not come in order, each once.
class BandScaler {
public:
    BandScaler(ImageSize source, PixelLayout source_layout, ImageSize target, PixelLayout target_layout,
               std::uint8_t* const planes[3], const int strides[3]);
    // A scaler left in the middle of a picture is not given back.
    ~BandScaler();
    BandScaler(const BandScaler&) = delete;
    BandScaler& operator=(const BandScaler&) = delete;

    void add_rows(const std::uint8_t* rows, int first_row, int row_count, int stride);
    // After the last row: the scaler is kept ready for the next picture.
    void finish();
    // The threads of the scaler in use (0 before the first band).
    int threads() const;

private:
    void scale_band(const std::uint8_t* rows, int first_row, int row_count, int stride);
    void scale_whole(const std::uint8_t* rows, int stride);

    ScalerKey key_;
    SwsContextPtr ctx_;
    std::uint8_t* planes_[3] = {};
    int strides_[3] = {};
    int next_row_ = 0;
    bool finished_ = false;
};

// Tightly packed 8-bit RGB.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// The resampler alone, to RGB at the given size (the pipeline itself goes
// straight to JPEG's colour space). For the quality check and the
// benchmark.
RgbImage scale_to_rgb_for_testing(const ScreenImage& img, ImageSize size);

// Scalers set up so far in this process (tests see whether a capture
// found its scaler ready).
int scalers_made_for_testing();

}  // namespace kelvane
