#include "api/image_pipeline.h"

#include "api/base64.h"
#include "api/capture_reducer.h"
#include "api/constants.h"
#include "api/errors.h"
#include "api/image_layout.h"
#include "base/road_marks.h"

#include <turbojpeg.h>

#include <memory>

namespace kelvane {

namespace {

struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};
using TjPtr = std::unique_ptr<void, TjDeleter>;

struct TjBufferDeleter {
    void operator()(unsigned char* p) const { tjFree(p); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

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
    if (!tj) throw ApiError(std::string("JPEG 编码器初始化失败：") + tjGetErrorStr2(nullptr));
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
    if (ret != 0) throw ApiError(std::string("JPEG 编码失败：") + tjGetErrorStr2(tj.get()));
    return jpeg;
}

}  // namespace

std::string _img_to_data_url(const ScreenImage& img) {
    const Jpeg jpeg = encode(img);
    road::mark("jpeg encoded");
    std::string url = "data:image/jpeg;base64,";
    append_base64(url, jpeg.data.get(), jpeg.size);
    return url;
}

}  // namespace kelvane
