#include "api/capture_reducer.h"

#include "api/band_scaler.h"
#include "api/errors.h"
#include "api/image_layout.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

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

std::size_t kept_capture_bytes_for_testing() { return spare_buffer().bytes(); }

struct CaptureReducer::Impl {
    ScreenImage image;
    std::unique_ptr<BandScaler> scaler;  // none when the capture is sent at its own size
    int next_row = 0;
    int height = 0;
};

CaptureReducer::CaptureReducer(int width, int height, PixelLayout layout) : impl_(std::make_unique<Impl>()) {
    if (width <= 0 || height <= 0 || layout == PixelLayout::Yuv420)
        throw ApiError("截图尺寸无效：" + std::to_string(width) + "×" + std::to_string(height));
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
    impl_->scaler = std::make_unique<BandScaler>(ImageSize{width, height}, layout, size, PixelLayout::Yuv420,
                                                 planes, p.strides);
}

CaptureReducer::~CaptureReducer() = default;

int CaptureReducer::scaling_threads_for_testing() const { return impl_->scaler ? impl_->scaler->threads() : 0; }

void CaptureReducer::add_rows(const std::uint8_t* rows, int first_row, int row_count, int stride) {
    if (impl_->scaler) {
        impl_->scaler->add_rows(rows, first_row, row_count, stride);
        return;
    }
    ScreenImage& image = impl_->image;
    const std::size_t row_bytes = static_cast<std::size_t>(image.stride);
    if (first_row != impl_->next_row || row_count <= 0 || row_count > image.height - first_row ||
        stride < image.stride)
        throw ApiError("截图数据不完整");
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
        throw ApiError("截图数据不完整");
    }
    return std::move(impl_->image);
}

ScreenImage _reduce_for_sending(const ScreenImage& img) {
    check_image(img);
    if (img.layout == PixelLayout::Yuv420) return img;
    CaptureReducer reducer(img.width, img.height, img.layout);
    reducer.add_rows(img.data(), 0, img.height, img.stride);
    return reducer.finish();
}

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

}  // namespace kelvane
