#include "api/band_scaler.h"
#include "api/base64.h"
#include "api/capture_reducer.h"
#include "api/errors.h"
#include "api/image_layout.h"
#include "api/image_pipeline.h"
#include "api_test_support.h"
#include "synthetic_screen.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvane {
namespace {

using test::decode_jpeg;
using test::jpeg_of_data_url;
using test::psnr;
using test::synthetic_screen;

TEST(ScaledSize, FollowsTheTruncatingRule) {
    struct Row {
        int w, h, want_w, want_h;
    };
    const Row rows[] = {
        {1920, 1080, 1600, 900}, {2560, 1440, 1600, 900}, {3840, 2160, 1600, 900},
        {3440, 1440, 1600, 669}, {1080, 1920, 900, 1600}, {1601, 900, 1600, 899},
        {3000, 1, 1600, 1},      {1600, 900, 1600, 900},  {2156, 1000, 1599, 742},
        {1, 3000, 1, 1600},      {5000, 2, 1600, 1},      {800, 600, 800, 600},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        EXPECT_EQ(_scaled_size(r.w, r.h), (ImageSize{r.want_w, r.want_h}));
    }
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : rows) {
        std::string out = "x";
        append_base64(out, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
        EXPECT_EQ(out, "x" + encoded) << plain;
    }
}

TEST(Base64, EveryByteValueRoundTripsThroughAnotherDecoder) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 3; ++n)  // lengths of every remainder mod 3
        for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + n));
    for (std::size_t len : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        std::string url = "data:image/jpeg;base64,";
        append_base64(url, bytes.data(), len);
        EXPECT_EQ(url.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(jpeg_of_data_url(url), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + len));
    }
}

// What the pipeline sends, decoded again.
test::Decoded sent(const ScreenImage& img) { return decode_jpeg(jpeg_of_data_url(_img_to_data_url(img))); }

TEST(ImagePipeline, DataUrlHoldsA420JpegOfTheScaledSize) {
    const ImageSize sizes[] = {{3840, 2160}, {1080, 1920}, {2156, 1000}, {1601, 900},
                               {1600, 900},  {800, 600},   {3000, 1},    {1, 3000}};
    for (const ImageSize& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const test::Decoded d = sent(synthetic_screen(s.width, s.height));
        EXPECT_EQ((ImageSize{d.width, d.height}), _scaled_size(s.width, s.height));
        EXPECT_EQ(d.subsampling, TJSAMP_420);
    }
}

// The quantisation tables (DQT segments, in file order) of a JPEG: they
// follow from the quality setting alone, so they pin it exactly.
std::vector<std::vector<std::uint8_t>> quant_tables(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::vector<std::uint8_t>> tables;
    std::size_t at = 2;  // after SOI
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t marker = jpeg[at + 1];
        const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (marker == 0xDA) break;  // start of scan: no tables after it
        if (marker == 0xDB) tables.emplace_back(jpeg.begin() + at + 4, jpeg.begin() + at + 2 + length);
        at += 2 + length;
    }
    return tables;
}

std::vector<std::vector<std::uint8_t>> quant_tables_of_quality(int quality) {
    const ScreenImage img = synthetic_screen(64, 64, PixelLayout::Rgb24);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, img.pixels.data(), img.width, img.stride, img.height, TJPF_RGB, &out, &size, TJSAMP_420,
                quality, TJFLAG_ACCURATEDCT);
    std::vector<std::uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return quant_tables(jpeg);
}

TEST(ImagePipeline, JpegQualityIs85ByItsQuantisationTables) {
    const auto sent_tables = quant_tables(jpeg_of_data_url(_img_to_data_url(synthetic_screen(1920, 1080))));
    ASSERT_FALSE(sent_tables.empty());
    EXPECT_EQ(sent_tables, quant_tables_of_quality(85));
    // Neighbouring qualities have other tables, so this tells them apart.
    EXPECT_NE(sent_tables, quant_tables_of_quality(84));
    EXPECT_NE(sent_tables, quant_tables_of_quality(86));
}

// The same picture: byte for byte, or, where the scaler takes another SIMD
// path (an odd width or row length), equal up to rounding.
void expect_same_picture(const std::string& url, const std::string& other) {
    if (url == other) return;
    EXPECT_GT(psnr(decode_jpeg(jpeg_of_data_url(url)).rgb, decode_jpeg(jpeg_of_data_url(other)).rgb), 50.0);
}

TEST(ImagePipeline, BothLayoutsAndAnyRowPaddingGiveTheSameJpeg) {
    const ImageSize sizes[] = {{1920, 1080}, {3840, 2160}, {1080, 1920}, {1601, 900}, {640, 480}};
    for (const ImageSize& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const std::string url = _img_to_data_url(synthetic_screen(s.width, s.height, PixelLayout::Bgrx32));
        const std::string from_rgb = _img_to_data_url(synthetic_screen(s.width, s.height, PixelLayout::Rgb24));
        // Captures of the usual sizes come out identical from either layout.
        if (s.width % 16 == 0) {
            EXPECT_TRUE(from_rgb == url) << "RGB and BGRX differ";
        }
        expect_same_picture(url, from_rgb);
        expect_same_picture(url, _img_to_data_url(synthetic_screen(s.width, s.height, PixelLayout::Bgrx32, 64)));
        expect_same_picture(url, _img_to_data_url(synthetic_screen(s.width, s.height, PixelLayout::Rgb24, 5)));
    }
}

TEST(ImagePipeline, ColoursSurviveInBothPaths) {
    // A flat colour must come back as itself, scaled or not: a wrong channel
    // order or range would shift it far.
    for (const ImageSize& s : {ImageSize{64, 48}, ImageSize{2400, 1000}}) {
        for (PixelLayout layout : {PixelLayout::Bgrx32, PixelLayout::Rgb24}) {
            const test::Decoded d = sent(*test::flat_image(s.width, s.height, layout));
            for (std::size_t i : {std::size_t{0}, d.rgb.size() / 2 / 3 * 3}) {
                EXPECT_NEAR(d.rgb[i], 200, 2);
                EXPECT_NEAR(d.rgb[i + 1], 120, 2);
                EXPECT_NEAR(d.rgb[i + 2], 40, 2);
            }
        }
    }
}

TEST(ImagePipeline, SmallImagesAreNotResampled) {
    const ScreenImage img = synthetic_screen(1600, 900, PixelLayout::Rgb24);
    const test::Decoded d = sent(img);
    ASSERT_EQ(d.width, 1600);
    // The picture itself (JPEG's loss on dense text only); a channel swap or
    // a shifted row would fall far below.
    EXPECT_GT(psnr(d.rgb, img.pixels), 25.0);
}

// A capture reduced band by band while it is taken: what it encodes to must
// not depend on how the rows arrive.
std::string reduced_url(const ScreenImage& whole, int band) {
    CaptureReducer reducer(whole.width, whole.height, whole.layout);
    for (int first = 0; first < whole.height; first += band)
        reducer.add_rows(whole.data() + static_cast<std::size_t>(first) * whole.stride, first,
                         std::min(band, whole.height - first), whole.stride);
    return _img_to_data_url(reducer.finish());
}

// Bands of 1, 7 and 68 rows go through one thread; all rows in one band
// (the whole capture, as Windows hands it) go through both.
TEST(CaptureReducer, AnyBandsGiveTheBytesOfTheWholeCapture) {
    const ImageSize sizes[] = {{3840, 2160}, {1920, 1080}, {2156, 1000}, {1601, 900},
                               {1080, 1920}, {1600, 900},  {3000, 1}};
    for (const ImageSize& s : sizes) {
        for (PixelLayout layout : {PixelLayout::Bgrx32, PixelLayout::Rgb24}) {
            SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) +
                         (layout == PixelLayout::Rgb24 ? " RGB" : " BGRX"));
            const ScreenImage whole = synthetic_screen(s.width, s.height, layout, 12);
            const std::string expected = _img_to_data_url(whole);
            for (int band : {1, 7, 68, s.height}) {
                SCOPED_TRACE(band);
                EXPECT_TRUE(reduced_url(whole, band) == expected) << "the bands changed the bytes";
            }
        }
    }
}

TEST(CaptureReducer, AWholeCaptureIsScaledOnTwoThreadsOneInBandsOnOne) {
    for (const ImageSize& s : {ImageSize{3840, 2160}, ImageSize{2156, 1000}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const ScreenImage whole = synthetic_screen(s.width, s.height);
        for (int band : {s.height, s.height - 1}) {
            CaptureReducer reducer(s.width, s.height);
            EXPECT_EQ(reducer.scaling_threads_for_testing(), 0);
            reducer.add_rows(whole.data(), 0, band, whole.stride);
            EXPECT_EQ(reducer.scaling_threads_for_testing(), band == s.height ? 2 : 1) << "band of " << band;
        }
        const ScreenImage rgb = synthetic_screen(s.width, s.height, PixelLayout::Rgb24, 5);
        CaptureReducer reducer(s.width, s.height, PixelLayout::Rgb24);
        reducer.add_rows(rgb.data(), 0, s.height, rgb.stride);
        EXPECT_EQ(reducer.scaling_threads_for_testing(), 1) << "24-bit rows";
    }
}

// The warm-up leaves what a first capture touches made and touched: the
// scaler (timed by the benchmarks) and the buffer the capture is reduced
// into, which the first capture then takes.
TEST(CaptureReducer, APreparedSizeLeavesTheBufferOfItsFirstCaptureReady) {
    const ImageSize capture{2560, 1440};
    const ScreenImage screen = synthetic_screen(capture.width, capture.height, PixelLayout::Bgrx32, 3);
    const ScreenImage unprepared = _reduce_for_sending(screen);  // takes whatever buffer was kept
    ASSERT_EQ(kept_capture_bytes_for_testing(), 0u);

    _prepare_scaler(capture.width, capture.height, 100);
    ASSERT_GE(kept_capture_bytes_for_testing(), unprepared.size()) << "no buffer left ready";
    std::shared_ptr<const ScreenImage> first = share_capture(_reduce_for_sending(screen));
    EXPECT_EQ(kept_capture_bytes_for_testing(), 0u) << "the first capture did not take the buffer made ready";
    EXPECT_TRUE(first->pixels == unprepared.pixels) << "the preparation changed the bytes";

    // Sizes sent as captured need no scaler and keep nothing.
    first.reset();
    const ScreenImage taken = _reduce_for_sending(screen);
    ASSERT_EQ(kept_capture_bytes_for_testing(), 0u);
    _prepare_scaler(1600, 900, 900);
    EXPECT_EQ(kept_capture_bytes_for_testing(), 0u);
}

// A capture of a prepared shape, arriving as prepared, finds its scaler
// ready; one arriving otherwise (whole instead of in bands, which scales on
// two threads) needs a scaler of its own.
TEST(CaptureReducer, APreparedShapeLeavesTheScalerOfItsFirstCaptureReady) {
    struct Row {
        int width, height, band_rows;
    };
    // Sizes of their own: a scaler kept from another row must not serve.
    const Row rows[] = {{2560, 1440, 1440}, {2400, 1350, 68}, {3000, 1700, 1}, {1920, 1200, 1200}};
    const auto reduce = [](const ScreenImage& screen, int band_rows) {
        CaptureReducer reducer(screen.width, screen.height);
        for (int first = 0; first < screen.height; first += band_rows)
            reducer.add_rows(screen.data() + static_cast<std::size_t>(first) * screen.stride, first,
                             std::min(band_rows, screen.height - first), screen.stride);
        return reducer.finish();
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) + " in bands of " +
                     std::to_string(r.band_rows));
        const ScreenImage screen = synthetic_screen(r.width, r.height, PixelLayout::Bgrx32, 5);
        _prepare_scaler(r.width, r.height, r.band_rows);
        const int made = scalers_made_for_testing();
        reduce(screen, r.band_rows);
        EXPECT_EQ(scalers_made_for_testing(), made) << "the first capture set up a scaler of its own";
        const int other_bands = r.band_rows == r.height ? 100 : r.height;
        reduce(screen, other_bands);
        EXPECT_EQ(scalers_made_for_testing(), made + 1) << "a capture arriving otherwise found a scaler ready";
    }
}

TEST(CaptureReducer, OnlyWhatIsSentIsKept) {
    struct Row {
        ImageSize capture;
        PixelLayout kept_as;
        ImageSize kept;
    };
    const Row rows[] = {{{3840, 2160}, PixelLayout::Yuv420, {1600, 900}},
                        {{2156, 1000}, PixelLayout::Yuv420, {1599, 742}},
                        {{1600, 900}, PixelLayout::Bgrx32, {1600, 900}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.capture.width) + "x" + std::to_string(r.capture.height));
        const ScreenImage kept = _reduce_for_sending(synthetic_screen(r.capture.width, r.capture.height));
        EXPECT_EQ(kept.layout, r.kept_as);
        EXPECT_EQ((ImageSize{kept.width, kept.height}), r.kept);
        const std::size_t sent_pixels = static_cast<std::size_t>(r.kept.width) * r.kept.height;
        EXPECT_LE(kept.size(), sent_pixels * (r.kept_as == PixelLayout::Yuv420 ? 2 : 4)) << kept.size();
        // Encoding the kept image again changes nothing.
        EXPECT_EQ(_reduce_for_sending(kept).size(), kept.size());
    }
}

// A question's reduced capture is megabytes of fresh memory; once its last
// holder lets go, the next reduction goes into the same buffer, with the
// same bytes as a reduction into a fresh one.
TEST(CaptureReducer, AReleasedCapturesBufferServesTheNextCapture) {
    std::shared_ptr<const ScreenImage> first = share_capture(_reduce_for_sending(synthetic_screen(3840, 2160)));
    ASSERT_EQ(first->layout, PixelLayout::Yuv420);
    const std::uint8_t* kept = first->data();
    const ScreenImage next_screen = synthetic_screen(3840, 2160, PixelLayout::Bgrx32, 5);
    const ScreenImage fresh = _reduce_for_sending(next_screen);  // while the first is held
    EXPECT_EQ(kept_capture_bytes_for_testing(), 0u);
    first.reset();
    EXPECT_GE(kept_capture_bytes_for_testing(), fresh.size());

    // An allocation of the same size in between cannot take the kept buffer.
    const std::vector<std::uint8_t> meanwhile(fresh.size());
    const ScreenImage reused = _reduce_for_sending(next_screen);
    EXPECT_EQ(reused.data(), kept);
    EXPECT_EQ(kept_capture_bytes_for_testing(), 0u) << "one buffer can serve one capture only";
    EXPECT_TRUE(reused.pixels == fresh.pixels) << "a kept buffer changed the bytes";

    // A capture sent at its own size keeps nothing.
    share_capture(synthetic_screen(800, 600)).reset();
    EXPECT_EQ(kept_capture_bytes_for_testing(), 0u);
}

TEST(CaptureReducer, RowsOutOfOrderOrMissingGiveApiError) {
    const ScreenImage whole = synthetic_screen(2400, 100);
    const std::uint8_t* rows = whole.data();
    for (int sent_size : {0, 1}) {  // scaled down, and kept as captured
        SCOPED_TRACE(sent_size);
        const int width = sent_size ? 800 : 2400;
        {
            CaptureReducer r(width, 100);
            r.add_rows(rows, 0, 10, whole.stride);
            EXPECT_THROW(r.add_rows(rows, 20, 10, whole.stride), ApiError) << "a gap";
        }
        {
            CaptureReducer r(width, 100);
            r.add_rows(rows, 0, 10, whole.stride);
            EXPECT_THROW(r.add_rows(rows, 5, 10, whole.stride), ApiError) << "an overlap";
            EXPECT_THROW(r.add_rows(rows, 10, 91, whole.stride), ApiError) << "past the last row";
        }
        {
            CaptureReducer r(width, 100);
            r.add_rows(rows, 0, 99, whole.stride);
            EXPECT_THROW(r.finish(), ApiError) << "one row short";
        }
    }
    EXPECT_THROW(CaptureReducer(0, 100), ApiError);
}

TEST(ImagePipeline, MalformedImagesGiveApiError) {
    ScreenImage empty;
    EXPECT_THROW(_img_to_data_url(empty), ApiError);
    ScreenImage short_pixels = synthetic_screen(100, 100);
    short_pixels.pixels.resize(short_pixels.pixels.size() - 1);
    EXPECT_THROW(_img_to_data_url(short_pixels), ApiError);
    ScreenImage narrow_stride = synthetic_screen(100, 100, PixelLayout::Rgb24);
    narrow_stride.stride = 299;
    EXPECT_THROW(_img_to_data_url(narrow_stride), ApiError);
    ScreenImage negative = synthetic_screen(10, 10);
    negative.width = -10;
    EXPECT_THROW(_img_to_data_url(negative), ApiError);
}

// Pillow's LANCZOS is the reference resampler; the test asks it through the
// system's Python (python3-pil).
class PillowOracle : public ::testing::Test {
protected:
    std::filesystem::path dir() const { return env.root(); }

    static void write_ppm(const std::filesystem::path& path, int w, int h,
                          const std::vector<std::uint8_t>& rgb) {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << w << " " << h << "\n255\n";
        out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    }
    static std::vector<std::uint8_t> read_ppm(const std::filesystem::path& path, int w, int h) {
        const std::string data = test::read_file(path);
        const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        if (data.rfind(header, 0) != 0) throw std::runtime_error("unexpected PPM from Pillow");
        return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(header.size()), data.end());
    }

    // Pillow's resize of img to size, and the JPEG Pillow makes of it at
    // quality 85.
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> pillow(const ScreenImage& rgb,
                                                                          ImageSize size) {
        write_ppm(dir() / "in.ppm", rgb.width, rgb.height, rgb.pixels);
        const std::string script =
            "import sys\n"
            "from PIL import Image\n"
            "im = Image.open(sys.argv[1])\n"
            "out = im.resize((int(sys.argv[2]), int(sys.argv[3])), Image.LANCZOS)\n"
            "out.save(sys.argv[4])\n"
            "out.save(sys.argv[5], 'JPEG', quality=85)\n";
        test::write_file(dir() / "resize.py", script);
        const std::string cmd = "/usr/bin/python3 " + (dir() / "resize.py").string() + " " +
                                (dir() / "in.ppm").string() + " " + std::to_string(size.width) + " " +
                                std::to_string(size.height) + " " + (dir() / "out.ppm").string() + " " +
                                (dir() / "out.jpg").string();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("Pillow failed: " + cmd);
        const std::string jpg = test::read_file(dir() / "out.jpg");
        return {read_ppm(dir() / "out.ppm", size.width, size.height),
                std::vector<std::uint8_t>(jpg.begin(), jpg.end())};
    }

    test::TempEnv env;
};

TEST_F(PillowOracle, ScalerMatchesPillowLanczos) {
    for (const ImageSize& s : {ImageSize{1920, 1080}, ImageSize{2560, 1440}, ImageSize{3840, 2160},
                               ImageSize{1080, 1920}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const ScreenImage capture = synthetic_screen(s.width, s.height);
        const ImageSize size = _scaled_size(s.width, s.height);
        const auto [reference, pillow_jpeg] = pillow(synthetic_screen(s.width, s.height, PixelLayout::Rgb24), size);

        EXPECT_GE(psnr(scale_to_rgb_for_testing(capture, size).pixels, reference), 45.0);

        // What is sent loses no more to JPEG than Pillow's own JPEG does:
        // the same in luma, where the text is; chroma is downsampled by the
        // scaler's filter rather than JPEG's 2x2 average, a fraction of a dB
        // apart.
        const std::vector<std::uint8_t> ours = sent(capture).rgb;
        const std::vector<std::uint8_t> theirs = decode_jpeg(pillow_jpeg).rgb;
        EXPECT_GE(test::luma_psnr(ours, reference), test::luma_psnr(theirs, reference) - 0.3);
        EXPECT_GE(psnr(ours, reference), psnr(theirs, reference) - 1.0);
    }
}

}  // namespace
}  // namespace kelvane
