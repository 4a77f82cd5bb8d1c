// The controller keeps the worker of the last question until the next one:
// the worker must let go of its captures before it reports, answered or
// failed, so that they do not stay in memory that long.
#include "app/api_worker.h"
#include "fault_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvane {
namespace {

class WorkerImages : public test::ProviderFixture {};

TEST_F(WorkerImages, AreDroppedBeforeTheOutcomeIsReported) {
    struct Case {
        const char* what;
        bool answered;
    };
    for (const Case c : {Case{"answered", true}, Case{"failed", false}}) {
        SCOPED_TRACE(c.what);
        if (!c.answered) {
            reply("zhipu", {{"status", 500}, {"body", "down"}});
            reply("qwen", {{"status", 500}, {"body", "down"}});
        }
        ImageList own = images;
        std::weak_ptr<const ScreenImage> capture = own.front();
        auto worker = std::make_shared<ApiWorker>(cfg, std::move(own));
        bool held_when_reported = true;
        int outcomes = 0;
        auto on_outcome = [&] {
            held_when_reported = !capture.expired() && capture.use_count() > 1;
            ++outcomes;
        };
        QObject::connect(worker.get(), &ApiWorker::finished, on_outcome);
        QObject::connect(worker.get(), &ApiWorker::failed, on_outcome);
        worker->run();  // on this thread: the outcome is delivered directly
        EXPECT_EQ(outcomes, 1);
        EXPECT_FALSE(held_when_reported) << "the worker still held the capture when it reported";
        EXPECT_EQ(capture.use_count(), 1) << "only the test's own list holds it now";
    }
}

}  // namespace
}  // namespace kelvane
