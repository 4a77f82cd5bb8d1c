// While a question hangs on a stalling provider, the user-interface thread's
// event loop keeps running: a timer on it keeps firing at its pace.
#include "api/background.h"
#include "app/api_worker.h"
#include "fault_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kelvane {
namespace {

class WorkerEventLoop : public test::ProviderFixture {};

TEST_F(WorkerEventLoop, TimerKeepsFiringWhileTheWorkerWaitsOnAStall) {
    reply("zhipu", {{"action", "stall"}});
    reply("qwen", {{"answer", "迟到的答案"}});

    int argc = 1;
    char name[] = "fault_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    auto worker = std::make_shared<ApiWorker>(cfg, images);
    QString outcome;
    QStringList progress;
    QObject::connect(worker.get(), &ApiWorker::progress, &app, [&](const QString& s) { progress << s; },
                     Qt::QueuedConnection);
    QObject::connect(worker.get(), &ApiWorker::finished, &app, [&](const QString& t) { outcome = t; app.quit(); },
                     Qt::QueuedConnection);
    QObject::connect(worker.get(), &ApiWorker::failed, &app,
                     [&](const QString& e) { outcome = "failed: " + e; app.quit(); }, Qt::QueuedConnection);

    constexpr int kTickMs = 20;
    QElapsedTimer clock;
    qint64 last_tick = 0, longest_gap = 0;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(kTickMs);
    QObject::connect(&timer, &QTimer::timeout, &app, [&] {
        const qint64 now = clock.elapsed();
        longest_gap = std::max(longest_gap, now - last_tick);
        last_tick = now;
        ++ticks;
    });
    QTimer::singleShot(0, &app, [&] {
        clock.start();
        timer.start();
        start_detached([worker] { worker->run(); });
    });
    QTimer::singleShot(30000, &app, [&] { app.quit(); });  // never hang the suite
    app.exec();
    const qint64 elapsed = clock.elapsed();
    timer.stop();

    EXPECT_EQ(outcome, QStringLiteral("迟到的答案"));
    EXPECT_EQ(progress, QStringList({"智谱·5.3Flash …", "该模型失败，自动降级中…", "千问·3.8Max …"}));
    EXPECT_GE(elapsed, 1900) << "the stall did not hold the worker up";
    // The loop ran all along: ticks at about the timer's pace, no long gap.
    // The bounds are loose because the machine running the suite is shared.
    EXPECT_GE(ticks, elapsed / kTickMs / 3) << ticks << " ticks in " << elapsed << " ms";
    EXPECT_LT(longest_gap, 500) << "the event loop stood still for " << longest_gap << " ms";

    // The worker's thread lets go of it before the application goes away.
    for (int i = 0; i < 500 && detached_jobs_running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(detached_jobs_running(), 0);
}

}  // namespace
}  // namespace kelvane
