// Screen image to data URL at capture sizes.
//
//   pipeline_bench [Google Benchmark flags]
//   pipeline_bench --write-images=DIR   writes the same screens as raw RGB
//                                       (screen-<w>x<h>.rgb) for the Pillow
//                                       reference, then exits
#include "api/image_pipeline.h"
#include "synthetic_screen.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

namespace {

using kelvane::PixelLayout;
using kelvane::ScreenImage;

constexpr std::pair<int, int> kSizes[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}};

const ScreenImage& screen(int w, int h, PixelLayout layout) {
    static std::map<std::tuple<int, int, PixelLayout>, ScreenImage> cache;
    auto key = std::make_tuple(w, h, layout);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, kelvane::test::synthetic_screen(w, h, layout)).first;
    return it->second;
}

void data_url(benchmark::State& state, PixelLayout layout) {
    const ScreenImage& img = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), layout);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string url = kelvane::_img_to_data_url(img);
        bytes = url.size();
        benchmark::DoNotOptimize(url.data());
    }
    state.counters["url_bytes"] = static_cast<double>(bytes);
}

void BM_DataUrlBgrx(benchmark::State& state) { data_url(state, PixelLayout::Bgrx32); }
void BM_DataUrlRgb(benchmark::State& state) { data_url(state, PixelLayout::Rgb24); }

void sizes(benchmark::internal::Benchmark* b) {
    for (const auto& [w, h] : kSizes) b->Args({w, h});
    b->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

BENCHMARK(BM_DataUrlBgrx)->Apply(sizes);
BENCHMARK(BM_DataUrlRgb)->Apply(sizes);

int write_images(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    for (const auto& [w, h] : kSizes) {
        const ScreenImage img = kelvane::test::synthetic_screen(w, h, PixelLayout::Rgb24);
        std::ofstream out(dir / ("screen-" + std::to_string(w) + "x" + std::to_string(h) + ".rgb"),
                          std::ios::binary);
        out.write(reinterpret_cast<const char*>(img.pixels.data()),
                  static_cast<std::streamsize>(img.pixels.size()));
        if (!out) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kWrite = "--write-images=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], kWrite, std::strlen(kWrite)) == 0)
            return write_images(argv[i] + std::strlen(kWrite));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
