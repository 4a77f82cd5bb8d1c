#include "api_test_support.h"

#include "api/http.h"

#include <QByteArray>

#include <turbojpeg.h>

#include <cmath>
#include <stdexcept>

namespace kelvane::test {

std::shared_ptr<const ScreenImage> flat_image(int width, int height, PixelLayout layout) {
    auto img = std::make_shared<ScreenImage>();
    img->width = width;
    img->height = height;
    img->layout = layout;
    img->stride = width * img->bytes_per_pixel();
    img->pixels.assign(static_cast<std::size_t>(img->stride) * height, 0);
    const bool bgrx = layout == PixelLayout::Bgrx32;
    for (std::size_t i = 0; i < img->pixels.size(); i += img->bytes_per_pixel()) {
        img->pixels[i] = bgrx ? 40 : 200;
        img->pixels[i + 1] = 120;
        img->pixels[i + 2] = bgrx ? 200 : 40;
    }
    return img;
}

std::vector<std::uint8_t> jpeg_of_data_url(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    if (url.rfind(prefix, 0) != 0) throw std::runtime_error("not a JPEG data URL");
    // Qt's strict decoder, so the pipeline's own encoder is not its own judge.
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromRawData(url.data() + prefix.size(), static_cast<int>(url.size() - prefix.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw std::runtime_error("invalid Base64");
    return std::vector<std::uint8_t>(decoded.decoded.begin(), decoded.decoded.end());
}

Decoded decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
    tjhandle tj = tjInitDecompress();
    Decoded d;
    int colorspace = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling,
                            &colorspace) != 0) {
        tjDestroy(tj);
        throw std::runtime_error("not a JPEG");
    }
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    const int rc = tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height,
                                 TJPF_RGB, TJFLAG_ACCURATEDCT);
    tjDestroy(tj);
    if (rc != 0) throw std::runtime_error("JPEG does not decode");
    return d;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) throw std::invalid_argument("psnr: sizes differ");
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return INFINITY;
    return 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

double luma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    const auto luma = [](const std::vector<std::uint8_t>& rgb) {
        std::vector<std::uint8_t> y(rgb.size() / 3);
        for (std::size_t i = 0; i < y.size(); ++i)
            y[i] = static_cast<std::uint8_t>(
                std::lround(0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2]));
        return y;
    };
    return psnr(luma(a), luma(b));
}

namespace {
// Runs before the fixture's members, so the server and the code under test
// both start without proxies in the way.
TempEnv& without_proxies(TempEnv& env) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, std::nullopt);
    env.set("no_proxy", "127.0.0.1,localhost");
    env.set("NO_PROXY", "127.0.0.1,localhost");
    return env;
}
}  // namespace

FakeProviderTest::FakeProviderTest() : server((without_proxies(env), std::filesystem::path())) {}

FakeProviderTest::~FakeProviderTest() { set_timeout_for_testing(0); }

Config FakeProviderTest::request_body(std::size_t i) const {
    const auto requests = server.requests();
    if (i >= requests.size()) throw std::out_of_range("no such request");
    return Config::parse(requests[i]["body"].get<std::string>());
}

std::vector<std::string> FakeProviderTest::request_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r["path"].get<std::string>());
    return paths;
}

}  // namespace kelvane::test
