#include "api/image_layout.h"

#include "api/constants.h"
#include "api/errors.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <algorithm>

namespace kelvane {

ImageSize _scaled_size(int width, int height) {
    const int longer = std::max(width, height);
    if (longer <= MAX_EDGE) return {width, height};
    const double r = static_cast<double>(MAX_EDGE) / longer;
    return {std::max(1, static_cast<int>(width * r)), std::max(1, static_cast<int>(height * r))};
}

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

YuvPlanes yuv_layout(int width, int height) {
    YuvPlanes p;
    AVFrame* frame = av_frame_alloc();
    if (!frame) throw ApiError("内存不足");
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    const int ret = av_frame_get_buffer(frame, 0);  // allocated, never touched
    for (int i = 0; i < 3 && ret >= 0; ++i) p.strides[i] = frame->linesize[i];
    av_frame_free(&frame);
    if (ret < 0) throw ApiError("图片缩放失败：" + av_error_text(ret));
    const std::size_t chroma_height = static_cast<std::size_t>((height + 1) / 2);
    p.offsets[1] = static_cast<std::size_t>(p.strides[0]) * chroma_height * 2;
    p.offsets[2] = p.offsets[1] + static_cast<std::size_t>(p.strides[1]) * chroma_height;
    p.total = p.offsets[2] + static_cast<std::size_t>(p.strides[2]) * chroma_height;
    return p;
}

YuvPlanes planes_of(const ScreenImage& img) {
    YuvPlanes p = yuv_layout(img.width, img.height);
    for (int i = 0; i < 3; ++i) p.planes[i] = img.data() + p.offsets[i];
    return p;
}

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

void check_image(const ScreenImage& img) {
    if (img.width <= 0 || img.height <= 0)
        throw ApiError("截图尺寸无效：" + std::to_string(img.width) + "×" + std::to_string(img.height));
    if (img.layout == PixelLayout::Yuv420) {
        const YuvPlanes p = yuv_layout(img.width, img.height);
        if (img.stride != p.strides[0] || img.size() < p.total) throw ApiError("截图数据不完整");
        return;
    }
    const long long row_bytes = static_cast<long long>(img.width) * img.bytes_per_pixel();
    const long long needed = static_cast<long long>(img.stride) * (img.height - 1) + row_bytes;
    if (img.stride < row_bytes || static_cast<long long>(img.size()) < needed)
        throw ApiError("截图数据不完整");
}

}  // namespace kelvane
