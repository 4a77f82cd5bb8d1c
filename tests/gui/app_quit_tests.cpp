// The whole application object with stand-ins for the screen, the system's
// hotkeys and the worker thread: quitting from the tray. The grabs must be
// released by the program itself; X11 would drop them anyway when the
// process disconnects, so no test outside the process could tell.
#include "app/app.h"
#include "base/background.h"
#include "config/config.h"
#include "gui_support.h"
#include "hotkey/hotkey.h"
#include "platform/platform.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

namespace kelvane {
namespace {

QAction* tray_action(const QString& text) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w))
            for (QAction* a : menu->actions())
                if (a->text() == text) return a;
    return nullptr;
}

// An answer already queued when "退出" is chosen arrives in the same pass of
// the event loop, after the quit: it is neither saved nor shown, and takes
// no key.
TEST(AppQuit, QuitFromTheTrayReleasesTheFourHotkeysDropsALateAnswerAndEndsWithStatusZero) {
    test::TempEnv env;
    {
        Config cfg = load_config();
        cfg["last_answer"] = "旧";
        save_config(cfg);
    }
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<ApiWorker>> workers;
    FlowSeams seams;
    seams.capture = [] { return ScreenImage(); };
    seams.register_hotkey = [&](int id, const std::string& text) {
        calls.push_back("+" + std::to_string(id) + " " + text);
        return true;
    };
    seams.unregister_hotkey = [&](int id) { calls.push_back("-" + std::to_string(id)); };
    seams.make_worker = [&](Config c, ImageList images) {
        workers.push_back(std::make_shared<ApiWorker>(std::move(c), std::move(images)));
        return workers.back();
    };
    seams.start_worker = [](std::shared_ptr<ApiWorker>) {};
    seams.preconnect = [](const Config&) {};

    static int argc = 1;
    static char name[] = "kelvane-app-tests";
    static char* argv[] = {name, nullptr};
    platform::avoid_opengl_stack();  // as main() does before the application object
    App app(argc, argv, std::move(seams));
    QAction* quit = tray_action(QStringLiteral("退出"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"-1", "-2", "+1 ctrl+shift+z", "+2 ctrl+shift+0", "-4", "+4 `"}));

    app.flow_for_testing().on_trigger();
    ASSERT_EQ(workers.size(), 1u);
    calls.clear();
    // Both queued, the quit first: one pass of the loop delivers both.
    QTimer::singleShot(0, quit, &QAction::trigger);
    emit workers[0]->finished(QStringLiteral("迟到的答案"));
    const int status = app.exec();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"-1", "-2", "-3", "-4"}));
    EXPECT_EQ(app.flow_for_testing().last_answer(), "旧");
    EXPECT_EQ(Config::parse(test::read_file(env.data_folder() / "config.json"))["last_answer"], "旧");
    // The warm-up thread: finish() would end the process while it runs.
    ASSERT_TRUE(test::wait_until([] { return detached_jobs_running() == 0; }, 15000));
    EXPECT_EQ(app.finish(status), 0);
}

}  // namespace
}  // namespace kelvane
