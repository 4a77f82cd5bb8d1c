#include "api/image_pipeline.h"

#include "api/base64.h"
#include "api/constants.h"
#include "api/errors.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelvane {

namespace {

// Lanczos with the default parameter is the three-lobe kernel. Reading
// chroma at full input width keeps coloured text edges sharp. (Accurate
// rounding was measured too: no closer to the reference, so left out.)
constexpr int kScaleFlags = SWS_LANCZOS | SWS_FULL_CHR_H_INP;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct SwsDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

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

void check_image(const ScreenImage& img) {
    if (img.width <= 0 || img.height <= 0)
        fail("截图尺寸无效：" + std::to_string(img.width) + "×" + std::to_string(img.height));
    const long long row_bytes = static_cast<long long>(img.width) * img.bytes_per_pixel();
    const long long needed = static_cast<long long>(img.stride) * (img.height - 1) + row_bytes;
    if (img.stride < row_bytes || static_cast<long long>(img.size()) < needed)
        fail("截图数据不完整");
}

AVPixelFormat source_format(const ScreenImage& img) {
    return img.layout == PixelLayout::Bgrx32 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB24;
}

int slice_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

// The capture's pixels as a frame, without copying them: a reference-counted
// buffer that frees nothing, so the scaler's frame references stay cheap.
FramePtr wrap_source(const ScreenImage& img) {
    FramePtr frame(av_frame_alloc());
    if (!frame) fail("内存不足");
    auto* data = const_cast<std::uint8_t*>(img.data());
    frame->buf[0] = av_buffer_create(data, img.size(), [](void*, std::uint8_t*) {},
                                     nullptr, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) fail("内存不足");
    frame->data[0] = data;
    frame->linesize[0] = img.stride;
    frame->width = img.width;
    frame->height = img.height;
    frame->format = source_format(img);
    return frame;
}

// What a scaler is set up for.
struct ScalerKey {
    int src_w, src_h, src_format, dst_w, dst_h, dst_format;
    bool operator==(const ScalerKey& o) const {
        return src_w == o.src_w && src_h == o.src_h && src_format == o.src_format && dst_w == o.dst_w &&
               dst_h == o.dst_h && dst_format == o.dst_format;
    }
};

SwsPtr make_scaler(const ScalerKey& key) {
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
    av_opt_set_int(c, "threads", slice_threads(), 0);
    const int ret = sws_init_context(c, nullptr, nullptr);
    if (ret < 0) fail("图片缩放失败：" + av_error_text(ret));
    return ctx;
}

// Setting a scaler up (filter tables, one slice context per thread) costs a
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

// Resamples img to size in dst_format, on one slice thread per core.
FramePtr scale(const ScreenImage& img, ImageSize size, AVPixelFormat dst_format) {
    const ScalerKey key{img.width, img.height, source_format(img), size.width, size.height, dst_format};
    SwsPtr ctx = scaler_cache().take(key);
    FramePtr src = wrap_source(img);
    FramePtr dst(av_frame_alloc());
    if (!dst) fail("内存不足");
    const int ret = sws_scale_frame(ctx.get(), dst.get(), src.get());
    if (ret < 0) fail("图片缩放失败：" + av_error_text(ret));
    scaler_cache().give_back(key, std::move(ctx));
    return dst;
}

struct Jpeg {
    TjBuffer data;
    unsigned long size = 0;
};

constexpr int kJpegFlags = TJFLAG_ACCURATEDCT;

Jpeg encode(const ScreenImage& img) {
    check_image(img);
    TjPtr tj(tjInitCompress());
    if (!tj) fail(std::string("JPEG 编码器初始化失败：") + tjGetErrorStr2(nullptr));

    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    int ret = 0;
    const ImageSize size = _scaled_size(img.width, img.height);
    if (size == ImageSize{img.width, img.height}) {
        // No resampling: the encoder converts either layout itself.
        const int pf = img.layout == PixelLayout::Bgrx32 ? TJPF_BGRX : TJPF_RGB;
        ret = tjCompress2(tj.get(), img.data(), img.width, img.stride, img.height, pf, &out,
                          &out_size, TJSAMP_420, JPEG_Q, kJpegFlags);
    } else {
        // Scale straight into full-range 4:2:0 planes, which is what the
        // encoder would otherwise convert and subsample RGB to.
        FramePtr yuv = scale(img, size, AV_PIX_FMT_YUV420P);
        const unsigned char* planes[3] = {yuv->data[0], yuv->data[1], yuv->data[2]};
        int strides[3] = {yuv->linesize[0], yuv->linesize[1], yuv->linesize[2]};
        ret = tjCompressFromYUVPlanes(tj.get(), planes, size.width, strides, size.height, TJSAMP_420,
                                      &out, &out_size, JPEG_Q, kJpegFlags);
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

void _prepare_scaler(int width, int height) {
    if (width <= 0 || height <= 0) return;
    const ImageSize size = _scaled_size(width, height);
    if (size == ImageSize{width, height}) return;  // sent unscaled: no scaler
    const ScalerKey key{width, height, AV_PIX_FMT_BGR0, size.width, size.height, AV_PIX_FMT_YUV420P};
    scaler_cache().give_back(key, scaler_cache().take(key));
}

std::vector<std::uint8_t> _encode_jpeg(const ScreenImage& img) {
    const Jpeg jpeg = encode(img);
    return std::vector<std::uint8_t>(jpeg.data.get(), jpeg.data.get() + jpeg.size);
}

std::string _img_to_data_url(const ScreenImage& img) {
    const Jpeg jpeg = encode(img);
    std::string url = "data:image/jpeg;base64,";
    append_base64(url, jpeg.data.get(), jpeg.size);
    return url;
}

RgbImage _scale_to_rgb(const ScreenImage& img, ImageSize size) {
    check_image(img);
    FramePtr rgb = scale(img, size, AV_PIX_FMT_RGB24);
    RgbImage out{size.width, size.height, {}};
    out.pixels.resize(static_cast<std::size_t>(size.width) * size.height * 3);
    for (int y = 0; y < size.height; ++y)
        std::copy_n(rgb->data[0] + static_cast<std::ptrdiff_t>(y) * rgb->linesize[0], size.width * 3,
                    out.pixels.data() + static_cast<std::size_t>(y) * size.width * 3);
    return out;
}

}  // namespace kelvane
