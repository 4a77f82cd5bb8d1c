// State that background threads share, used from several threads at once:
// the scaler cache (the warm-up prepares one while a question scales), the
// kept capture buffer (taken by a capture, given back by a worker) and the
// count of detached jobs. Results must equal those of one thread; the
// ThreadSanitizer stage of the test command watches the accesses.
#include "api/capture_reducer.h"
#include "api/image_layout.h"
#include "api/image_pipeline.h"
#include "base/background.h"
#include "synthetic_screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

TEST(SharedByThreads, ScalerCacheAndKeptBufferGiveEveryThreadTheBytesOfOneThread) {
    const ImageSize sizes[] = {{2400, 1350}, {1900, 1200}};
    std::vector<ScreenImage> images;
    std::vector<std::string> expected;
    for (const ImageSize& s : sizes) {
        images.push_back(test::synthetic_screen(s.width, s.height));
        expected.push_back(_img_to_data_url(images.back()));
    }
    constexpr int kThreads = 4;
    std::vector<std::string> got(kThreads);
    std::vector<int> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const ImageSize& s = sizes[(t + 1) % 2];
            _prepare_scaler(s.width, s.height, t % 2 ? s.height : 68);  // as the warm-up does, beside a question
            for (int round = 0; round < 3; ++round) {
                // Reduced as captured, shared, encoded and let go as a question does.
                std::shared_ptr<const ScreenImage> capture = share_capture(_reduce_for_sending(images[t % 2]));
                const std::string url = _img_to_data_url(*capture);
                capture.reset();
                wrong[t] += url != expected[t % 2];
                got[t] = url;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(wrong[t], 0) << "rounds whose bytes were another thread's or stale";
        EXPECT_EQ(got[t].size(), expected[t % 2].size());
        EXPECT_TRUE(got[t] == expected[t % 2]);
    }
}

TEST(SharedByThreads, TheJobCountComesBackToZeroWhenJobsStartFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kJobsEach = 50;
    std::atomic<int> done{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t)
        starters.emplace_back([&] {
            for (int i = 0; i < kJobsEach; ++i) start_detached([&done] { ++done; });
        });
    for (std::thread& t : starters) t.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (detached_jobs_running() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(detached_jobs_running(), 0);
    EXPECT_EQ(done.load(), kThreads * kJobsEach);
}

}  // namespace
}  // namespace kelvane
