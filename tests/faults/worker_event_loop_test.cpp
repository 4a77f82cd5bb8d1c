// While a question hangs on a stalling provider, the user-interface thread's
// event loop keeps running: a timer on it keeps firing.
#include "app/api_worker.h"
#include "base/background.h"
#include "fault_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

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
    // Ticks of the loop's own timer while the worker sat in the stall: from
    // its first step (the stalled provider) to the step that gave it up. A
    // worker holding the loop would let both steps through only afterwards,
    // with no tick between them; a slow machine only delays the ticks.
    constexpr int kTickMs = 20;
    int ticks_in_stall = 0;
    QObject::connect(worker.get(), &ApiWorker::progress, &app, [&](const QString& s) { progress << s; },
                     Qt::QueuedConnection);
    QObject::connect(worker.get(), &ApiWorker::finished, &app, [&](const QString& t) { outcome = t; app.quit(); },
                     Qt::QueuedConnection);
    QObject::connect(worker.get(), &ApiWorker::failed, &app,
                     [&](const QString& e) { outcome = "failed: " + e; app.quit(); }, Qt::QueuedConnection);

    QElapsedTimer clock;
    QTimer timer;
    timer.setInterval(kTickMs);
    QObject::connect(&timer, &QTimer::timeout, &app, [&] {
        if (progress.size() == 1) ++ticks_in_stall;
    });
    QTimer::singleShot(0, &app, [&] {
        clock.start();
        timer.start();
        start_detached([worker] { worker->run(); });
    });
    QTimer::singleShot(120000, &app, [&] { app.quit(); });  // never hang the suite
    app.exec();
    const qint64 elapsed = clock.elapsed();
    timer.stop();

    EXPECT_EQ(outcome, QStringLiteral("迟到的答案"));
    ASSERT_EQ(progress, QStringList({"智谱·5.3Flash …", "该模型失败，自动降级中…", "千问·3.8Max …"}));
    EXPECT_GE(elapsed, 1900) << "the stall did not hold the worker up";
    EXPECT_GE(ticks_in_stall, 3) << "the event loop stood still while the worker waited";

    // The worker's thread lets go of it before the application goes away.
    for (int i = 0; i < 6000 && detached_jobs_running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(detached_jobs_running(), 0);
}

}  // namespace
}  // namespace kelvane
