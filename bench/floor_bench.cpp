// The floor of one question at the current monitor's size: the work itself,
// each step alone and warm, as a later question would find it. For
// compare_latency.sh, which adds the send as the server saw it.
//
//   floor_bench URL ROUNDS     (CURL_CA_BUNDLE names the server's anchors)
//
// One line per round: "floor <grab ms> <scale ms> <encode ms> <send start,
// µs since the epoch> <body bytes>", and after it "floor-bands <ms>": the
// same scaling fed in bands of a megabyte, the way a capture that arrives
// in bands is scaled, on one thread; then "floor-capture <ms>": the grab
// and the scaling together as a question takes them, the rows scaled while
// they arrive. The first round is a warm-up (scaler set-up, connection,
// first touches of memory); compare_latency.sh drops it.
#include "api/capture_reducer.h"
#include "api/exchange.h"
#include "api/http.h"
#include "api/image_pipeline.h"
#include "capture/capture_as_sent.h"
#include "capture/screenshot.h"
#include "config/config_types.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

template <typename F>
double time_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

long long epoch_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The reduction as a capture that arrives in bands of about a megabyte
// gets it.
kelvane::ScreenImage reduce_in_bands(const kelvane::ScreenImage& screen) {
    kelvane::CaptureReducer reducer(screen.width, screen.height, screen.layout);
    const int band = std::max(1, (1 << 20) / screen.stride);
    for (int first = 0; first < screen.height; first += band)
        reducer.add_rows(screen.data() + static_cast<std::size_t>(first) * screen.stride, first,
                         std::min(band, screen.height - first), screen.stride);
    return reducer.finish();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor_bench URL ROUNDS\n");
        return 2;
    }
    const std::string url = kelvane::_chat_url(argv[1]);
    const int rounds = std::max(1, std::atoi(argv[2]));
    // The screen as it is: the same pixels for every step below.
    const kelvane::ScreenImage screen = kelvane::grab_cursor_screen();
    const kelvane::Config provider = {{"format", "openai"}};
    try {
        for (int round = 0; round < rounds; ++round) {
            // The grab alone: the rows land in shared memory and are not read.
            const double grab = time_ms([] {
                kelvane::grab_cursor_screen_rows([](int, int) {
                    return [](const std::uint8_t*, int, int, int) {};
                });
            });
            kelvane::ScreenImage reduced;
            const double scale = time_ms([&] { reduced = kelvane::_reduce_for_sending(screen); });
            std::string data_url;
            const double encode = time_ms([&] { data_url = kelvane::_img_to_data_url(reduced); });
            kelvane::Config body = {{"model", "glm-5.3-flash"}, {"temperature", 0.1}, {"max_tokens", 4096}};
            body["messages"] = kelvane::_encode_messages(provider, {data_url}, "你是答题助手");
            const std::string text = body.dump();
            const long long send_start = epoch_micros();
            kelvane::http_post(url, {"Authorization: Bearer key-floor", "Content-Type: application/json"}, text);
            const double bands = time_ms([&] { reduced = reduce_in_bands(screen); });
            const double as_sent = time_ms([&] { reduced = kelvane::grab_cursor_screen_as_sent(); });
            std::printf("floor %.3f %.3f %.3f %lld %zu\n", grab, scale, encode, send_start, text.size());
            std::printf("floor-bands %.3f\n", bands);
            std::printf("floor-capture %.3f\n", as_sent);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "floor_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
