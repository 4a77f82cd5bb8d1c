#include "api/band_scaler.h"

#include "api/errors.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace kelvane {

void SwsContextDeleter::operator()(SwsContext* c) const { sws_freeContext(c); }

namespace {

// Lanczos with the default parameter is the three-lobe kernel. Reading
// chroma at full input width keeps coloured text edges sharp. (Accurate
// rounding was measured too: no closer to the reference, so left out.)
constexpr int kScaleFlags = SWS_LANCZOS | SWS_FULL_CHR_H_INP;

// The threads a picture is scaled on, decided by its first band.
//
// A 32-bit picture handed over whole (a Windows blit) is scaled on both
// cores: the scaler's own slice threads take half of the output rows each,
// with the same filters, so the bytes are those of one thread. The second
// thread lives as long as the scaler, which the cache keeps, and sleeps
// between captures.
//
// A picture that arrives in bands (the X11 capture) is scaled by one thread
// as they come, with a scaler of one slice: a second slice would cost its
// filter tables (1.7 MB at 4K) for nothing.
//
// Packed 24-bit rows always go in bands on one thread, even when they come
// whole: the scaler reads past the end of such a row, and the picture's
// last row must go through a copy with room after it (see add_rows). 32-bit
// rows are read no further than their last pixel either way.
int scaling_threads(const ScalerKey& key, int first_band_rows) {
    const bool whole = first_band_rows == key.src_h && key.src_format == AV_PIX_FMT_BGR0;
    return whole ? 2 : 1;
}

AVPixelFormat av_format(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Bgrx32: return AV_PIX_FMT_BGR0;
        case PixelLayout::Rgb24: return AV_PIX_FMT_RGB24;
        case PixelLayout::Yuv420: break;
    }
    return AV_PIX_FMT_YUV420P;
}

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

std::atomic<int> g_scalers_made{0};

SwsContextPtr make_scaler(const ScalerKey& key) {
    ++g_scalers_made;
    SwsContextPtr ctx(sws_alloc_context());
    if (!ctx) throw ApiError("内存不足");
    SwsContext* c = ctx.get();
    av_opt_set_int(c, "srcw", key.src_w, 0);
    av_opt_set_int(c, "srch", key.src_h, 0);
    av_opt_set_pixel_fmt(c, "src_format", static_cast<AVPixelFormat>(key.src_format), 0);
    av_opt_set_int(c, "dstw", key.dst_w, 0);
    av_opt_set_int(c, "dsth", key.dst_h, 0);
    av_opt_set_pixel_fmt(c, "dst_format", static_cast<AVPixelFormat>(key.dst_format), 0);
    // Screens are full-range RGB, and JPEG's YCbCr is full range too.
    av_opt_set_int(c, "src_range", 1, 0);
    av_opt_set_int(c, "dst_range", 1, 0);
    int flags = kScaleFlags;
    if (key.dst_format == AV_PIX_FMT_RGB24) flags |= SWS_FULL_CHR_H_INT;
    av_opt_set_int(c, "sws_flags", flags, 0);
    av_opt_set_int(c, "threads", key.threads, 0);
    const int ret = sws_init_context(c, nullptr, nullptr);
    if (ret < 0) throw ApiError("图片缩放失败：" + av_error_text(ret));
    return ctx;
}

// A frame over pixels that stay the caller's: the scaler keeps a reference
// to its frames while it works, and would copy a frame that has no buffer.
FramePtr borrowed_frame(int width, int height, AVPixelFormat format, const std::uint8_t* const planes[3],
                        const int strides[3]) {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw ApiError("内存不足");
    frame->width = width;
    frame->height = height;
    frame->format = format;
    for (int i = 0; i < 3 && planes[i]; ++i) {
        frame->data[i] = const_cast<std::uint8_t*>(planes[i]);
        frame->linesize[i] = strides[i];
    }
    frame->buf[0] = av_buffer_create(frame->data[0], 0, [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) throw ApiError("内存不足");
    return frame;
}

// Setting a scaler up (filter tables and line buffers) costs a
// good part of what the scaling itself does, and a monitor's captures all
// have one geometry: the last few scalers stay ready. A scaler serves one
// thread at a time; it is taken out while in use.
class ScalerCache {
public:
    SwsContextPtr take(const ScalerKey& key) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if (it->first == key) {
                    SwsContextPtr ctx = std::move(it->second);
                    idle_.erase(it);
                    return ctx;
                }
            }
        }
        return make_scaler(key);
    }

    void give_back(const ScalerKey& key, SwsContextPtr ctx) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.emplace_back(key, std::move(ctx));
        if (idle_.size() > kKept) idle_.erase(idle_.begin());
    }

private:
    static constexpr std::size_t kKept = 2;
    std::mutex mutex_;
    std::vector<std::pair<ScalerKey, SwsContextPtr>> idle_;  // oldest first
};

// Never destroyed: an abandoned answer may still be scaling at exit.
ScalerCache& scaler_cache() {
    static ScalerCache* cache = new ScalerCache;
    return *cache;
}

// Room after a copied last row for what the scaler reads past it: up to
// 32 bytes were measured, and 64 is the padding libav* asks of inputs.
constexpr std::size_t kReadSlack = 64;

}  // namespace

BandScaler::BandScaler(ImageSize source, PixelLayout source_layout, ImageSize target, PixelLayout target_layout,
                       std::uint8_t* const planes[3], const int strides[3])
    : key_{source.width, source.height, av_format(source_layout),
           target.width, target.height, av_format(target_layout)} {
    for (int i = 0; i < 3; ++i) {
        planes_[i] = planes[i];
        strides_[i] = strides[i];
    }
}

BandScaler::~BandScaler() = default;

void BandScaler::add_rows(const std::uint8_t* rows, int first_row, int row_count, int stride) {
    if (finished_ || first_row != next_row_ || row_count <= 0 || row_count > key_.src_h - next_row_)
        throw ApiError("截图数据不完整");
    if (!ctx_) {
        key_.threads = scaling_threads(key_, row_count);
        ctx_ = scaler_cache().take(key_);
    }
    if (key_.threads > 1) {
        scale_whole(rows, stride);
        return;
    }
    const bool ends_picture = first_row + row_count == key_.src_h;
    if (key_.src_format != AV_PIX_FMT_RGB24 || !ends_picture) {
        scale_band(rows, first_row, row_count, stride);
        return;
    }
    // The scaler reads up to a few dozen bytes past the end of a packed
    // 24-bit row; past the picture's last row that may be an unreadable
    // page. That row goes from a copy with room after it.
    if (row_count > 1) scale_band(rows, first_row, row_count - 1, stride);
    const std::size_t row_bytes = static_cast<std::size_t>(key_.src_w) * 3;
    std::vector<std::uint8_t> last_row(row_bytes + kReadSlack);
    std::copy_n(rows + static_cast<std::size_t>(row_count - 1) * stride, row_bytes, last_row.data());
    scale_band(last_row.data(), key_.src_h - 1, 1, static_cast<int>(row_bytes));
}

int BandScaler::threads() const {
    std::int64_t count = 0;
    return ctx_ && av_opt_get_int(ctx_.get(), "threads", 0, &count) >= 0 ? static_cast<int>(count) : 0;
}

void BandScaler::finish() {
    if (finished_ || next_row_ != key_.src_h) throw ApiError("截图数据不完整");
    finished_ = true;
    scaler_cache().give_back(key_, std::move(ctx_));
}

void BandScaler::scale_band(const std::uint8_t* rows, int first_row, int row_count, int stride) {
    const std::uint8_t* const src[4] = {rows, nullptr, nullptr, nullptr};
    const int src_strides[4] = {stride, 0, 0, 0};
    std::uint8_t* const dst[4] = {planes_[0], planes_[1], planes_[2], nullptr};
    const int dst_strides[4] = {strides_[0], strides_[1], strides_[2], 0};
    const int ret = sws_scale(ctx_.get(), src, src_strides, first_row, row_count, dst, dst_strides);
    if (ret < 0) throw ApiError("图片缩放失败：" + av_error_text(ret));
    next_row_ += row_count;
}

void BandScaler::scale_whole(const std::uint8_t* rows, int stride) {
    const std::uint8_t* const src_planes[3] = {rows, nullptr, nullptr};
    const int src_strides[3] = {stride, 0, 0};
    const std::uint8_t* const dst_planes[3] = {planes_[0], planes_[1], planes_[2]};
    FramePtr src = borrowed_frame(key_.src_w, key_.src_h, static_cast<AVPixelFormat>(key_.src_format),
                                  src_planes, src_strides);
    FramePtr dst = borrowed_frame(key_.dst_w, key_.dst_h, static_cast<AVPixelFormat>(key_.dst_format),
                                  dst_planes, strides_);
    const int ret = sws_scale_frame(ctx_.get(), dst.get(), src.get());
    if (ret < 0) throw ApiError("图片缩放失败：" + av_error_text(ret));
    next_row_ = key_.src_h;
}

int scalers_made_for_testing() { return g_scalers_made.load(); }

RgbImage scale_to_rgb_for_testing(const ScreenImage& img, ImageSize size) {
    check_image(img);
    if (img.layout == PixelLayout::Yuv420) throw ApiError("图片已缩放");
    RgbImage out{size.width, size.height, {}};
    out.pixels.resize(static_cast<std::size_t>(size.width) * size.height * 3);
    std::uint8_t* const planes[3] = {out.pixels.data(), nullptr, nullptr};
    const int strides[3] = {size.width * 3, 0, 0};
    BandScaler scaler({img.width, img.height}, img.layout, size, PixelLayout::Rgb24, planes, strides);
    scaler.add_rows(img.data(), 0, img.height, img.stride);
    scaler.finish();
    return out;
}

}  // namespace kelvane
