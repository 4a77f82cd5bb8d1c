#include "api/image_pipeline.h"

#include "api/base64.h"
#include "api/constants.h"
#include "api/errors.h"
#include "config/road_marks.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvane {

namespace {

// Lanczos with the default parameter is the three-lobe kernel. Reading
// chroma at full input width keeps coloured text edges sharp. (Accurate
// rounding was measured too: no closer to the reference, so left out.)
constexpr int kScaleFlags = SWS_LANCZOS | SWS_FULL_CHR_H_INP;

// A capture handed over whole is scaled on both cores: the scaler's own
// slice threads take half of the output rows each, with the same filters,
// so the bytes are those of one thread. The second thread lives as long as
// the scaler and sleeps between captures. A capture that arrives in bands
// is scaled by one thread as they come, with a scaler of one slice (a
// second would cost its filter tables, 1.7 MB at 4K, for nothing).
constexpr int kScalingThreads = 2;

struct SwsDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};
using TjPtr = std::unique_ptr<void, TjDeleter>;

struct TjBufferDeleter {
    void operator()(unsigned char* p) const { tjFree(p); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

[[noreturn]] void fail(const std::string& what) { throw ApiError(what); }

// Where the three planes of a Yuv420 image lie in its pixels.
struct YuvPlanes {
    std::size_t offsets[3] = {};
    int strides[3] = {};
    std::size_t total = 0;
    const std::uint8_t* planes[3] = {};
};

// The planes get the strides of libavutil's own frames (which the scaler
// writes at its fastest, and may write a little past a row's end at).
YuvPlanes yuv_layout(int width, int height) {
    YuvPlanes p;
    AVFrame* frame = av_frame_alloc();
    if (!frame) fail("内存不足");
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    const int ret = av_frame_get_buffer(frame, 0);  // allocated, never touched
    for (int i = 0; i < 3 && ret >= 0; ++i) p.strides[i] = frame->linesize[i];
    av_frame_free(&frame);
    if (ret < 0) fail("图片缩放失败：" + av_error_text(ret));
    // The encoder reads the Y plane in whole 2x2 blocks: an odd last row is
    // followed by one more of its own (see pad_odd_edges).
    const std::size_t chroma_height = static_cast<std::size_t>((height + 1) / 2);
    p.offsets[1] = static_cast<std::size_t>(p.strides[0]) * chroma_height * 2;
    p.offsets[2] = p.offsets[1] + static_cast<std::size_t>(p.strides[1]) * chroma_height;
    p.total = p.offsets[2] + static_cast<std::size_t>(p.strides[2]) * chroma_height;
    return p;
}

// Repeats the last column and row of an odd-sized Y plane into the one
// beyond it, which the encoder reads too (the edge extension JPEG encoders
// make for any other input).
void pad_odd_edges(ScreenImage& img) {
    const YuvPlanes p = yuv_layout(img.width, img.height);
    std::uint8_t* y = img.pixels.data();
    if (img.width % 2 != 0 && img.width < p.strides[0])
        for (int row = 0; row < img.height; ++row) {
            std::uint8_t* r = y + static_cast<std::size_t>(row) * p.strides[0];
            r[img.width] = r[img.width - 1];
        }
    if (img.height % 2 != 0)
        std::copy_n(y + static_cast<std::size_t>(img.height - 1) * p.strides[0], p.strides[0],
                    y + static_cast<std::size_t>(img.height) * p.strides[0]);
}

YuvPlanes planes_of(const ScreenImage& img) {
    YuvPlanes p = yuv_layout(img.width, img.height);
    for (int i = 0; i < 3; ++i) p.planes[i] = img.data() + p.offsets[i];
    return p;
}

void check_image(const ScreenImage& img) {
    if (img.width <= 0 || img.height <= 0)
        fail("截图尺寸无效：" + std::to_string(img.width) + "×" + std::to_string(img.height));
    if (img.layout == PixelLayout::Yuv420) {
        const YuvPlanes p = yuv_layout(img.width, img.height);
        if (img.stride != p.strides[0] || img.size() < p.total) fail("截图数据不完整");
        return;
    }
    const long long row_bytes = static_cast<long long>(img.width) * img.bytes_per_pixel();
    const long long needed = static_cast<long long>(img.stride) * (img.height - 1) + row_bytes;
    if (img.stride < row_bytes || static_cast<long long>(img.size()) < needed)
        fail("截图数据不完整");
}

AVPixelFormat source_format(PixelLayout layout) {
    return layout == PixelLayout::Bgrx32 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB24;
}

// What a scaler is set up for.
struct ScalerKey {
    int src_w, src_h, src_format, dst_w, dst_h, dst_format;
    int threads = 1;
    bool operator==(const ScalerKey& o) const {
        return src_w == o.src_w && src_h == o.src_h && src_format == o.src_format && dst_w == o.dst_w &&
               dst_h == o.dst_h && dst_format == o.dst_format && threads == o.threads;
    }
};

std::atomic<int> g_scalers_made{0};

SwsPtr make_scaler(const ScalerKey& key) {
    ++g_scalers_made;
    SwsPtr ctx(sws_alloc_context());
    if (!ctx) fail("内存不足");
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
    if (ret < 0) fail("图片缩放失败：" + av_error_text(ret));
    return ctx;
}

// A frame over pixels that stay the caller's: the scaler keeps a reference
// to its frames while it works, and would copy a frame that has no buffer.
FramePtr borrowed_frame(int width, int height, AVPixelFormat format, const std::uint8_t* const planes[3],
                        const int strides[3]) {
    FramePtr frame(av_frame_alloc());
    if (!frame) fail("内存不足");
    frame->width = width;
    frame->height = height;
    frame->format = format;
    for (int i = 0; i < 3 && planes[i]; ++i) {
        frame->data[i] = const_cast<std::uint8_t*>(planes[i]);
        frame->linesize[i] = strides[i];
    }
    frame->buf[0] = av_buffer_create(frame->data[0], 0, [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) fail("内存不足");
    return frame;
}

// Setting a scaler up (filter tables and line buffers) costs a
// good part of what the scaling itself does, and a monitor's captures all
// have one geometry: the last few scalers stay ready. A scaler serves one
// thread at a time; it is taken out while in use.
class ScalerCache {
public:
    SwsPtr take(const ScalerKey& key) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if (it->first == key) {
                    SwsPtr ctx = std::move(it->second);
                    idle_.erase(it);
                    return ctx;
                }
            }
        }
        return make_scaler(key);
    }

    void give_back(const ScalerKey& key, SwsPtr ctx) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.emplace_back(key, std::move(ctx));
        if (idle_.size() > kKept) idle_.erase(idle_.begin());
    }

private:
    static constexpr std::size_t kKept = 2;
    std::mutex mutex_;
    std::vector<std::pair<ScalerKey, SwsPtr>> idle_;  // oldest first
};

// Never destroyed: an abandoned answer may still be scaling at exit.
ScalerCache& scaler_cache() {
    static ScalerCache* cache = new ScalerCache;
    return *cache;
}

// Scales rows that arrive in bands, top to bottom, into planes of the size
// given; the bands may be as small as one row, and the result is the same
// byte for byte whatever their size. The scaler is taken with the first
// band, which tells whether the capture comes whole.
class BandScaler {
public:
    BandScaler(const ScalerKey& key, std::uint8_t* const planes[3], const int strides[3]) : key_(key) {
        for (int i = 0; i < 3; ++i) {
            planes_[i] = planes[i];
            strides_[i] = strides[i];
        }
    }
    // A scaler left in the middle of a frame is not given back.
    ~BandScaler() = default;
    BandScaler(const BandScaler&) = delete;
    BandScaler& operator=(const BandScaler&) = delete;

    void add_rows(const std::uint8_t* rows, int first_row, int row_count, int stride) {
        if (finished_ || first_row != next_row_ || row_count <= 0 || row_count > key_.src_h - next_row_)
            fail("截图数据不完整");
        // 32-bit rows, as captures are, are read no further than their last
        // pixel, whole on both cores or in bands. Packed 24-bit ones are not
        // (see below), and go in bands.
        const bool whole = row_count == key_.src_h && key_.src_format == AV_PIX_FMT_BGR0;
        if (!ctx_) {
            key_.threads = whole ? kScalingThreads : 1;
            ctx_ = scaler_cache().take(key_);
        }
        if (whole) {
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

    // The threads of the scaler in use (0 before the first band).
    int threads() const {
        std::int64_t count = 0;
        return ctx_ && av_opt_get_int(ctx_.get(), "threads", 0, &count) >= 0 ? static_cast<int>(count) : 0;
    }

    // After the last row: the scaler is ready for the next frame.
    void finish() {
        if (finished_ || next_row_ != key_.src_h) fail("截图数据不完整");
        finished_ = true;
        scaler_cache().give_back(key_, std::move(ctx_));
    }

private:
    // Room after a copied last row for what the scaler reads past it: up to
    // 32 bytes were measured, and 64 is the padding libav* asks of inputs.
    static constexpr std::size_t kReadSlack = 64;

    void scale_band(const std::uint8_t* rows, int first_row, int row_count, int stride) {
        const std::uint8_t* const src[4] = {rows, nullptr, nullptr, nullptr};
        const int src_strides[4] = {stride, 0, 0, 0};
        std::uint8_t* const dst[4] = {planes_[0], planes_[1], planes_[2], nullptr};
        const int dst_strides[4] = {strides_[0], strides_[1], strides_[2], 0};
        const int ret = sws_scale(ctx_.get(), src, src_strides, first_row, row_count, dst, dst_strides);
        if (ret < 0) fail("图片缩放失败：" + av_error_text(ret));
        next_row_ += row_count;
    }

    void scale_whole(const std::uint8_t* rows, int stride) {
        const std::uint8_t* const src_planes[3] = {rows, nullptr, nullptr};
        const int src_strides[3] = {stride, 0, 0};
        const std::uint8_t* const dst_planes[3] = {planes_[0], planes_[1], planes_[2]};
        FramePtr src = borrowed_frame(key_.src_w, key_.src_h, static_cast<AVPixelFormat>(key_.src_format),
                                      src_planes, src_strides);
        FramePtr dst = borrowed_frame(key_.dst_w, key_.dst_h, static_cast<AVPixelFormat>(key_.dst_format),
                                      dst_planes, strides_);
        const int ret = sws_scale_frame(ctx_.get(), dst.get(), src.get());
        if (ret < 0) fail("图片缩放失败：" + av_error_text(ret));
        next_row_ = key_.src_h;
    }

    ScalerKey key_;
    SwsPtr ctx_;
    std::uint8_t* planes_[3] = {};
    int strides_[3] = {};
    int next_row_ = 0;
    bool finished_ = false;
};

struct Jpeg {
    TjBuffer data;
    unsigned long size = 0;
};

constexpr int kJpegFlags = TJFLAG_ACCURATEDCT;

Jpeg encode(const ScreenImage& img) {
    check_image(img);
    if (img.layout != PixelLayout::Yuv420 && !(_scaled_size(img.width, img.height) == ImageSize{img.width, img.height}))
        return encode(_reduce_for_sending(img));

    TjPtr tj(tjInitCompress());
    if (!tj) fail(std::string("JPEG 编码器初始化失败：") + tjGetErrorStr2(nullptr));
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    int ret = 0;
    if (img.layout == PixelLayout::Yuv420) {
        // Scaled straight into full-range 4:2:0 planes, which is what the
        // encoder would otherwise convert and subsample RGB to.
        const YuvPlanes p = planes_of(img);
        const unsigned char* planes[3] = {p.planes[0], p.planes[1], p.planes[2]};
        ret = tjCompressFromYUVPlanes(tj.get(), planes, img.width, p.strides, img.height, TJSAMP_420, &out,
                                      &out_size, JPEG_Q, kJpegFlags);
    } else {
        // No resampling: the encoder converts either layout itself.
        const int pf = img.layout == PixelLayout::Bgrx32 ? TJPF_BGRX : TJPF_RGB;
        ret = tjCompress2(tj.get(), img.data(), img.width, img.stride, img.height, pf, &out, &out_size,
                          TJSAMP_420, JPEG_Q, kJpegFlags);
    }
    Jpeg jpeg{TjBuffer(out), out_size};
    if (ret != 0) fail(std::string("JPEG 编码失败：") + tjGetErrorStr2(tj.get()));
    return jpeg;
}

}  // namespace

ImageSize _scaled_size(int width, int height) {
    const int longer = std::max(width, height);
    if (longer <= MAX_EDGE) return {width, height};
    const double r = static_cast<double>(MAX_EDGE) / longer;
    return {std::max(1, static_cast<int>(width * r)), std::max(1, static_cast<int>(height * r))};
}

std::vector<std::uint8_t> _encode_jpeg(const ScreenImage& img) {
    const Jpeg jpeg = encode(img);
    return std::vector<std::uint8_t>(jpeg.data.get(), jpeg.data.get() + jpeg.size);
}

std::string _img_to_data_url(const ScreenImage& img) {
    const Jpeg jpeg = encode(img);
    road::mark("jpeg encoded");
    std::string url = "data:image/jpeg;base64,";
    append_base64(url, jpeg.data.get(), jpeg.size);
    return url;
}

RgbImage _scale_to_rgb(const ScreenImage& img, ImageSize size) {
    check_image(img);
    if (img.layout == PixelLayout::Yuv420) fail("图片已缩放");
    RgbImage out{size.width, size.height, {}};
    out.pixels.resize(static_cast<std::size_t>(size.width) * size.height * 3);
    std::uint8_t* const planes[3] = {out.pixels.data(), nullptr, nullptr};
    const int strides[3] = {size.width * 3, 0, 0};
    BandScaler scaler({img.width, img.height, source_format(img.layout), size.width, size.height, AV_PIX_FMT_RGB24},
                      planes, strides);
    scaler.add_rows(img.data(), 0, img.height, img.stride);
    scaler.finish();
    return out;
}

namespace {

// The pixel buffer of the last reduced capture whose holders all let go.
class SpareBuffer {
public:
    std::vector<std::uint8_t> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(buffer_, {});
    }
    std::size_t bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return buffer_.capacity();
    }
    void give_back(std::vector<std::uint8_t> buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (buffer.capacity() > buffer_.capacity()) buffer_ = std::move(buffer);
    }

private:
    std::mutex mutex_;
    std::vector<std::uint8_t> buffer_;
};

// Never destroyed: an abandoned answer may still give its capture back at exit.
SpareBuffer& spare_buffer() {
    static SpareBuffer* spare = new SpareBuffer;
    return *spare;
}

}  // namespace

std::shared_ptr<const ScreenImage> share_capture(ScreenImage image) {
    if (image.layout != PixelLayout::Yuv420) return std::make_shared<const ScreenImage>(std::move(image));
    return std::shared_ptr<const ScreenImage>(new ScreenImage(std::move(image)), [](const ScreenImage* shared) {
        // Made here as a non-const object: its buffer may be taken back.
        auto* image = const_cast<ScreenImage*>(shared);
        spare_buffer().give_back(std::move(image->pixels));
        delete image;
    });
}

std::size_t _kept_capture_bytes() { return spare_buffer().bytes(); }

struct CaptureReducer::Impl {
    ScreenImage image;
    std::unique_ptr<BandScaler> scaler;  // none when the capture is sent at its own size
    int next_row = 0;
    int height = 0;
};

CaptureReducer::CaptureReducer(int width, int height, PixelLayout layout) : impl_(std::make_unique<Impl>()) {
    if (width <= 0 || height <= 0 || layout == PixelLayout::Yuv420)
        fail("截图尺寸无效：" + std::to_string(width) + "×" + std::to_string(height));
    ScreenImage& image = impl_->image;
    impl_->height = height;
    const ImageSize size = _scaled_size(width, height);
    if (size == ImageSize{width, height}) {
        image.width = width;
        image.height = height;
        image.layout = layout;
        image.stride = width * image.bytes_per_pixel();
        image.pixels.resize(static_cast<std::size_t>(image.stride) * height);
        return;
    }
    const YuvPlanes p = yuv_layout(size.width, size.height);
    image.width = size.width;
    image.height = size.height;
    image.layout = PixelLayout::Yuv420;
    image.stride = p.strides[0];
    image.pixels = spare_buffer().take();
    image.pixels.assign(p.total, 0);  // in the kept buffer when it is large enough
    std::uint8_t* const planes[3] = {image.pixels.data() + p.offsets[0], image.pixels.data() + p.offsets[1],
                                     image.pixels.data() + p.offsets[2]};
    impl_->scaler = std::make_unique<BandScaler>(
        ScalerKey{width, height, source_format(layout), size.width, size.height, AV_PIX_FMT_YUV420P}, planes,
        p.strides);
}

CaptureReducer::~CaptureReducer() = default;

int CaptureReducer::_scaling_threads() const { return impl_->scaler ? impl_->scaler->threads() : 0; }

void CaptureReducer::add_rows(const std::uint8_t* rows, int first_row, int row_count, int stride) {
    if (impl_->scaler) {
        impl_->scaler->add_rows(rows, first_row, row_count, stride);
        return;
    }
    ScreenImage& image = impl_->image;
    const std::size_t row_bytes = static_cast<std::size_t>(image.stride);
    if (first_row != impl_->next_row || row_count <= 0 || row_count > image.height - first_row ||
        stride < image.stride)
        fail("截图数据不完整");
    for (int i = 0; i < row_count; ++i)
        std::copy_n(rows + static_cast<std::size_t>(i) * stride, row_bytes,
                    image.pixels.data() + static_cast<std::size_t>(first_row + i) * row_bytes);
    impl_->next_row += row_count;
}

ScreenImage CaptureReducer::finish() {
    if (impl_->scaler) {
        impl_->scaler->finish();
        pad_odd_edges(impl_->image);
    } else if (impl_->next_row != impl_->height) {
        fail("截图数据不完整");
    }
    return std::move(impl_->image);
}

int _scalers_made() { return g_scalers_made.load(); }

void _prepare_scaler(int width, int height, int band_rows) {
    if (width <= 0 || height <= 0) return;
    const ImageSize size = _scaled_size(width, height);
    if (size == ImageSize{width, height}) return;  // sent unscaled: no scaler
    // One reduction of a picture of that size, arriving as a capture would:
    // the scaler's line buffers (and its second thread, for a capture that
    // comes whole) and the buffer a capture is reduced into are all touched
    // once here, and kept. The picture is 24 KB of black rows 4 bytes
    // apart, each overlapping the next.
    constexpr int kRowStep = 4;
    const std::vector<std::uint8_t> black(static_cast<std::size_t>(width) * 4 +
                                          static_cast<std::size_t>(height - 1) * kRowStep);
    const int band = std::clamp(band_rows, 1, height);
    CaptureReducer reducer(width, height);
    for (int first = 0; first < height; first += band)
        reducer.add_rows(black.data() + static_cast<std::size_t>(first) * kRowStep, first,
                         std::min(band, height - first), kRowStep);
    share_capture(reducer.finish()).reset();  // the buffer stays, as the spare
}

ScreenImage _reduce_for_sending(const ScreenImage& img) {
    check_image(img);
    if (img.layout == PixelLayout::Yuv420) return img;
    CaptureReducer reducer(img.width, img.height, img.layout);
    reducer.add_rows(img.data(), 0, img.height, img.stride);
    return reducer.finish();
}

}  // namespace kelvane
