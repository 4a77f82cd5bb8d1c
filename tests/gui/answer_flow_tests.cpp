// The answer flow with the real overlay and counter: hotkey presses go in
// as calls, the screen, the system's hotkeys and the worker thread are
// stand-ins, and the tests read what the windows show and what is kept.
#include "app/answer_flow.h"
#include "base/text.h"
#include "config/config.h"
#include "gui_support.h"
#include "hotkey/hotkey.h"
#include "support/temp_env.h"
#include "windows/overlay.h"
#include "windows/selector.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {
namespace {

using test::wait_until;

QString q(const std::string& s) { return QString::fromStdString(s); }

// n code points: ASCII letters with a character outside the BMP at `wide`
// (a cut that counted UTF-16 units would split or misplace it).
std::string text_of_length(std::size_t n, std::size_t wide) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == wide ? "\xF0\x9F\x98\x80" : std::string(1, char('a' + i % 26));
    return out;
}

struct Request {
    Config cfg;
    ImageList images;
    std::shared_ptr<ApiWorker> worker;
};

class Flow : public ::testing::Test {
protected:
    test::TempEnv env;
    Config cfg = load_config();
    OverlayWidget overlay;
    MultiShotDialog counter;
    std::vector<std::string> calls;  // "+3 esc" registered, "-3" released
    std::map<int, std::string> held;
    std::set<int> taken_elsewhere;  // ids another program holds for now
    std::deque<std::string> capture_failures;  // next captures fail with these
    int captures = 0;
    std::vector<Request> requests;
    bool thread_refused = false;
    int preconnects = 0;
    std::unique_ptr<AnswerFlow> flow;

    void SetUp() override { std::filesystem::remove(env.data_folder() / "debug.log"); }

    FlowSeams seams() {
        FlowSeams s;
        s.capture = [this] {
            if (!capture_failures.empty()) {
                const std::string why = capture_failures.front();
                capture_failures.pop_front();
                throw std::runtime_error(why);
            }
            ScreenImage image;
            image.width = ++captures;  // tells the shots apart
            return image;
        };
        s.register_hotkey = [this](int id, const std::string& text) {
            calls.push_back("+" + std::to_string(id) + " " + text);
            try {
                parse_hotkey(text);
            } catch (const HotkeyError&) {
                return false;
            }
            if (held.count(id) || taken_elsewhere.count(id)) return false;
            held[id] = text;
            return true;
        };
        s.unregister_hotkey = [this](int id) {
            calls.push_back("-" + std::to_string(id));
            held.erase(id);
        };
        s.make_worker = [this](Config c, ImageList images) {
            auto worker = std::make_shared<ApiWorker>(c, images);
            requests.push_back({std::move(c), std::move(images), worker});
            return worker;
        };
        s.start_worker = [this](std::shared_ptr<ApiWorker>) {
            if (thread_refused) throw std::runtime_error("no thread");
        };
        s.preconnect = [this](const Config&) { ++preconnects; };
        return s;
    }

    void start() {
        flow = std::make_unique<AnswerFlow>(cfg, overlay, counter, seams());
        flow->start();
    }
    // The worker's signals arrive queued, as from its thread.
    void progress(const QString& s) { emit requests.back().worker->progress(s); settle(); }
    void answer(const QString& s) { emit requests.back().worker->finished(s); settle(); }
    void fail(const QString& s) { emit requests.back().worker->failed(s); settle(); }
    static void settle() { QCoreApplication::processEvents(); QCoreApplication::processEvents(); }

    bool holds(int id) const { return held.count(id) > 0; }
    std::string log_text() const {
        const auto path = env.data_folder() / "debug.log";
        return std::filesystem::exists(path) ? test::read_file(path) : "";
    }
    Config saved() const { return Config::parse(test::read_file(env.data_folder() / "config.json")); }
    QPoint counter_corner() const {
        const QRect g = QGuiApplication::primaryScreen()->availableGeometry();
        return {g.right() - 98, g.bottom() - 78};
    }
};

// The handshake with the provider starts when a question is on its way: at
// the trigger, and when the counter opens; never for a refused press.
TEST_F(Flow, ConnectingAheadStartsAtTheTriggerAndWhenTheCounterOpens) {
    start();
    EXPECT_EQ(preconnects, 0);
    flow->on_trigger();
    EXPECT_EQ(preconnects, 1);
    flow->on_trigger();  // busy: refused
    flow->on_multi_key();
    EXPECT_EQ(preconnects, 1);
    answer(QStringLiteral("A"));

    flow->on_multi_key();  // the counter opens
    EXPECT_EQ(preconnects, 2);
    flow->on_trigger();  // a shot for the counter
    EXPECT_EQ(preconnects, 3);
    flow->on_multi_key();  // cancelled
    EXPECT_EQ(preconnects, 3);
}

TEST_F(Flow, ATriggerSendsOneShotAndShowsWorkingUntilTheAnswer) {
    start();
    flow->on_trigger();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].images.size(), 1u);
    EXPECT_EQ(requests[0].images[0]->width, 1);
    EXPECT_TRUE(flow->busy());
    EXPECT_TRUE(overlay.isVisible());
    EXPECT_EQ(overlay.status(), QStringLiteral("正在识别…"));

    progress(QStringLiteral("正在尝试 千问·3.7Plus…"));
    EXPECT_EQ(overlay.status(), QStringLiteral("正在尝试 千问·3.7Plus…"));

    answer(QStringLiteral("A\n\n B\t C "));
    EXPECT_FALSE(flow->busy());
    EXPECT_EQ(overlay.status(), QString());
    EXPECT_EQ(overlay.full_text(), QStringLiteral("A B C"));
    EXPECT_EQ(flow->last_answer(), "A B C");
    EXPECT_EQ(cfg["last_answer"], "A B C");
    EXPECT_EQ(saved()["last_answer"], "A B C");
}

TEST_F(Flow, WhileBusyTheKeysAreRefusedAndTheRequestGoesOn) {
    cfg["last_answer"] = "旧";  // recall would have something to show
    start();
    flow->on_trigger();
    overlay.hide();
    for (auto press : {&AnswerFlow::on_trigger, &AnswerFlow::on_multi_key}) {
        (flow.get()->*press)();
        EXPECT_TRUE(overlay.isVisible());
        EXPECT_EQ(overlay.status(), QStringLiteral("上一题还在识别中…"));
        EXPECT_FALSE(counter.isVisible());
        overlay.hide();
    }
    flow->on_recall();  // nothing while busy
    EXPECT_FALSE(overlay.isVisible());
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(requests.size(), 1u);
    progress(QStringLiteral("进度"));
    EXPECT_TRUE(overlay.isVisible());
    EXPECT_EQ(overlay.status(), QStringLiteral("进度"));
}

TEST_F(Flow, AFailureShowsEightyCharactersLogsAllAndLeavesTheProgramReady) {
    cfg["last_answer"] = "旧答案";
    start();
    flow->on_trigger();
    const std::string err = text_of_length(200, 79);
    fail(q(err));
    EXPECT_EQ(overlay.status(), QStringLiteral("失败：") + q(cut_code_points(err, 80)));
    EXPECT_EQ(q(cut_code_points(err, 80)).toUcs4().size(), 80);
    EXPECT_NE(log_text().find("] api failed: " + err + "\r\n"), std::string::npos);
    EXPECT_EQ(cfg["last_answer"], "旧答案");

    EXPECT_FALSE(flow->busy());
    flow->on_trigger();
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(overlay.status(), QStringLiteral("正在识别…"));
}

TEST_F(Flow, AWorkerThatCannotStartIsAnOrdinaryFailure) {
    thread_refused = true;
    start();
    flow->on_trigger();
    EXPECT_FALSE(flow->busy());
    EXPECT_EQ(overlay.status(), QStringLiteral("失败：无法启动识别线程：no thread"));
}

TEST_F(Flow, ACaptureFailureShowsSixtyCharactersLogsAllAndSendsNothing) {
    start();
    const std::string err = text_of_length(100, 59);
    capture_failures.push_back(err);
    flow->on_trigger();
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(flow->busy());
    EXPECT_EQ(overlay.status(), QStringLiteral("截图失败：") + q(cut_code_points(err, 60)));
    EXPECT_EQ(q(cut_code_points(err, 60)).toUcs4().size(), 60);
    EXPECT_NE(log_text().find("] grab error: " + err + "\r\n"), std::string::npos);
}

TEST_F(Flow, AnEmptyAnswerBecomesThePlaceholderThatRecallShows) {
    start();
    flow->on_trigger();
    answer(QStringLiteral(" \n\u3000\u00a0\t"));
    const QString placeholder = QStringLiteral("（模型未返回内容）");
    EXPECT_EQ(overlay.full_text(), placeholder);
    EXPECT_EQ(saved()["last_answer"], placeholder.toStdString());
    flow->on_esc();
    EXPECT_FALSE(overlay.isVisible());
    flow->on_recall();
    EXPECT_TRUE(overlay.isVisible());
    EXPECT_EQ(overlay.full_text(), placeholder);
}

// A provider that ignores max_tokens once sent 21 MB; stored whole, it made
// config.json too big to load, and the next start lost keys and hotkeys.
TEST_F(Flow, AnOversizedAnswerIsCutSoTheConfigurationStillLoads) {
    cfg["hotkey"] = "ctrl+alt+k";
    start();
    flow->on_trigger();
    std::string huge;
    for (int i = 0; i < 5'500'000; ++i) huge += "\xF0\x9F\x98\x80";  // 22 MB, four bytes each
    answer(q(huge));
    // Sizes and starts, never the texts themselves: a failure printing
    // megabytes of them once made a log of hundreds of megabytes.
    auto expect_same = [](const std::string& actual, const std::string& expected) {
        EXPECT_EQ(actual.size(), expected.size());
        EXPECT_EQ(actual.substr(0, 64), expected.substr(0, 64));
        EXPECT_TRUE(actual == expected);
    };
    EXPECT_EQ(count_code_points(flow->last_answer()), AnswerFlow::kMaxAnswerChars);
    expect_same(flow->last_answer(), cut_code_points(huge, AnswerFlow::kMaxAnswerChars));
    expect_same(overlay.full_text().toStdString(), flow->last_answer());

    const Config reloaded = load_config();
    EXPECT_EQ(reloaded["hotkey"], "ctrl+alt+k");
    ASSERT_TRUE(reloaded["last_answer"].is_string());
    expect_same(reloaded["last_answer"].get<std::string>(), flow->last_answer());
}

TEST_F(Flow, StartUpWithAStoredAnswerAndPositionTakesRecallAndShowsItThere) {
    cfg["last_answer"] = "第一字然后很长很长很长很长的答案";
    cfg["overlay_pos"] = Config::array({123, 77});
    start();
    EXPECT_EQ(overlay.pos(), QPoint(123, 77));
    EXPECT_TRUE(holds(HK_RECALL));
    EXPECT_FALSE(holds(HK_ESC));
    flow->on_recall();
    EXPECT_TRUE(overlay.isVisible());
    EXPECT_EQ(overlay.full_text(), QStringLiteral("第一字然后很长很长很长很长的答案"));
    EXPECT_EQ(overlay.offset(), 0);
    EXPECT_EQ(overlay.pos(), QPoint(123, 77));
    EXPECT_TRUE(holds(HK_ESC));
    EXPECT_FALSE(holds(HK_RECALL));
}

TEST_F(Flow, StartUpWithoutAnAnswerLeavesBackquoteFree) {
    cfg.erase("last_answer");
    start();
    EXPECT_FALSE(holds(HK_RECALL));
    EXPECT_FALSE(holds(HK_ESC));
    EXPECT_EQ(held, (std::map<int, std::string>{{HK_TRIGGER, "ctrl+shift+z"}, {HK_MULTI, "ctrl+shift+0"}}));
    flow->on_recall();
    EXPECT_FALSE(overlay.isVisible());
}

TEST_F(Flow, RecallKeepsTheScrollPositionAndReplacesAStatus) {
    start();
    flow->on_trigger();
    answer(QStringLiteral("一二三四五六七八九十"));
    QTest::keyClick(&overlay, Qt::Key_Right);
    const int scrolled = overlay.offset();
    ASSERT_GT(scrolled, 0);
    flow->on_esc();
    flow->on_recall();
    EXPECT_EQ(overlay.offset(), scrolled);

    capture_failures.push_back("x");
    flow->on_trigger();
    ASSERT_NE(overlay.status(), QString());
    flow->on_esc();
    flow->on_recall();
    EXPECT_EQ(overlay.status(), QString());
    EXPECT_EQ(overlay.offset(), scrolled);
}

TEST_F(Flow, TheCounterCountsEachShotAtTheCornerAndSendsThemInOrder) {
    start();
    flow->on_multi_key();
    ASSERT_TRUE(counter.isVisible());
    auto count_text = [&] { return counter.findChild<QLabel*>(QStringLiteral("count"))->text(); };
    EXPECT_EQ(count_text(), QStringLiteral("0"));
    EXPECT_EQ(counter.pos(), counter_corner());
    EXPECT_TRUE(holds(HK_ESC));
    for (int n = 1; n <= 3; ++n) {
        counter.move(10, 10);  // dragged away: each shot puts it back
        flow->on_trigger();
        EXPECT_EQ(count_text(), QString::number(n));
        EXPECT_EQ(counter.pos(), counter_corner());
        EXPECT_TRUE(counter.isVisible());
    }
    EXPECT_TRUE(requests.empty());
    emit counter.confirm_clicked();
    EXPECT_FALSE(counter.isVisible());
    ASSERT_EQ(requests.size(), 1u);
    std::vector<int> order;
    for (const auto& image : requests[0].images) order.push_back(image->width);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(overlay.status(), QStringLiteral("正在识别…"));
    EXPECT_EQ(flow->pending_shots(), 0u);
}

// Shots of a counter that something else closed are gone when it opens again.
TEST_F(Flow, TheCounterClosedFromOutsideOpensAgainEmpty) {
    start();
    flow->on_multi_key();
    flow->on_trigger();
    flow->on_trigger();
    counter.close();
    ASSERT_FALSE(counter.isVisible());
    flow->on_multi_key();
    ASSERT_TRUE(counter.isVisible());
    EXPECT_EQ(counter.findChild<QLabel*>(QStringLiteral("count"))->text(), QStringLiteral("0"));
    EXPECT_EQ(flow->pending_shots(), 0u);
    emit counter.confirm_clicked();
    EXPECT_TRUE(requests.empty());
}

TEST_F(Flow, ConfirmWithoutShotsSendsNothingAndFreesEsc) {
    start();
    flow->on_multi_key();
    EXPECT_TRUE(holds(HK_ESC));
    emit counter.confirm_clicked();
    EXPECT_FALSE(counter.isVisible());
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(holds(HK_ESC));
}

TEST_F(Flow, TheMultiKeyAgainOrEscDiscardsTheShots) {
    start();
    for (auto close : {&AnswerFlow::on_multi_key, &AnswerFlow::on_esc}) {
        flow->on_multi_key();
        flow->on_trigger();
        flow->on_trigger();
        (flow.get()->*close)();
        EXPECT_FALSE(counter.isVisible());
        EXPECT_EQ(flow->pending_shots(), 0u);
        EXPECT_FALSE(holds(HK_ESC));
    }
    flow->on_multi_key();
    emit counter.confirm_clicked();
    EXPECT_TRUE(requests.empty());
}

TEST_F(Flow, ACaptureFailureWhileCollectingKeepsTheShotsAndTheCounter) {
    start();
    flow->on_multi_key();
    flow->on_trigger();
    capture_failures.push_back("屏幕不可用");
    flow->on_trigger();
    EXPECT_TRUE(counter.isVisible());
    EXPECT_EQ(counter.findChild<QLabel*>(QStringLiteral("count"))->text(), QStringLiteral("1"));
    EXPECT_EQ(overlay.status(), QStringLiteral("截图失败：屏幕不可用"));
    emit counter.confirm_clicked();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].images.size(), 1u);
}

TEST_F(Flow, EscClosesTheCounterFirstThenTheOverlay) {
    start();
    capture_failures.push_back("x");
    flow->on_trigger();
    flow->on_multi_key();
    flow->on_trigger();
    ASSERT_TRUE(overlay.isVisible() && counter.isVisible());
    flow->on_esc();
    EXPECT_FALSE(counter.isVisible());
    EXPECT_TRUE(overlay.isVisible());
    EXPECT_EQ(flow->pending_shots(), 0u);
    flow->on_esc();
    EXPECT_FALSE(overlay.isVisible());
    EXPECT_FALSE(holds(HK_ESC));
}

// Esc was released and taken again at every status update, so a press in
// that gap reached the program in front.
TEST_F(Flow, EscAndBackquoteChangeOnlyWhenWhetherTheyAreWantedChanges) {
    cfg["last_answer"] = "旧";
    start();
    flow->on_trigger();
    calls.clear();
    progress(QStringLiteral("一"));
    progress(QStringLiteral("二"));
    flow->on_trigger();  // refused: a status again
    EXPECT_EQ(calls, std::vector<std::string>{});
    answer(QStringLiteral("新"));
    EXPECT_EQ(calls, std::vector<std::string>{});
    flow->on_esc();
    EXPECT_EQ(calls, (std::vector<std::string>{"-3", "-4", "+4 `"}));
    EXPECT_FALSE(holds(HK_ESC));
    EXPECT_TRUE(holds(HK_RECALL));
}

// Another program held Esc or backquote for a moment: the grab is tried
// again at the next sync, not only when the need for the key changes.
TEST_F(Flow, AFailedGrabOfEscOrBackquoteIsTriedAgainAtTheNextSync) {
    struct Row {
        const char* what;
        int id;
        const char* text;
    };
    const Row rows[] = {{"esc", HK_ESC, "esc"}, {"backquote", HK_RECALL, "`"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        flow.reset();
        held.clear();
        overlay.hide();
        cfg["last_answer"] = "旧";
        taken_elsewhere = {r.id};
        start();
        if (r.id == HK_ESC) flow->on_trigger();  // the box shows: Esc is wanted
        EXPECT_FALSE(holds(r.id));
        taken_elsewhere.clear();
        calls.clear();
        flow->sync_hotkeys();
        EXPECT_TRUE(holds(r.id));
        EXPECT_EQ(calls, (std::vector<std::string>{"-" + std::to_string(r.id), "+" + std::to_string(r.id) + " " + r.text}));
        calls.clear();
        flow->sync_hotkeys();
        EXPECT_EQ(calls, std::vector<std::string>{}) << "a held grab is left alone";
        if (r.id == HK_ESC) answer(QStringLiteral("新"));
    }
}

// Quitting in the same pass of the event loop as an answer, a failure or a
// status: whatever arrives after the quit is neither shown nor saved, and
// takes no key.
TEST_F(Flow, AfterStopNothingIsShownSavedOrTaken) {
    const std::pair<const char*, std::function<void(const QString&)>> rows[] = {
        {"answer", [this](const QString& s) { answer(s); }},
        {"failure", [this](const QString& s) { fail(s); }},
        {"status", [this](const QString& s) { progress(s); }}};
    for (const auto& [what, deliver] : rows) {
        SCOPED_TRACE(what);
        flow.reset();
        held.clear();
        overlay.hide();
        start();
        flow->on_trigger();
        overlay.hide();  // a quit hides nothing itself: what shows after it came after it
        calls.clear();
        flow->stop();
        EXPECT_EQ(calls, (std::vector<std::string>{"-1", "-2", "-3", "-4"}));
        calls.clear();
        deliver(QStringLiteral("迟到的回复"));
        flow->on_trigger();
        flow->on_multi_key();
        flow->on_recall();
        flow->register_trigger_hotkeys();
        flow->sync_hotkeys();
        EXPECT_EQ(calls, std::vector<std::string>{});
        EXPECT_TRUE(held.empty());
        EXPECT_FALSE(overlay.isVisible());
        EXPECT_FALSE(counter.isVisible());
        EXPECT_EQ(flow->last_answer(), "");
        EXPECT_EQ(saved()["last_answer"], "");
        EXPECT_EQ(requests.size(), 1u);
        requests.clear();
    }
}

// A value that is not text never registers: 5 once grabbed the bare 5 key.
TEST_F(Flow, HotkeysThatDoNotRegisterAreLoggedAndTheOtherStillWorks) {
    struct Row {
        Config hotkey, multi;
        std::vector<std::string> lines;
        std::map<int, std::string> held;
    };
    const Row rows[] = {
        {"ctrl+pgup", "ctrl+shift+0", {"trigger hotkey register failed: ctrl+pgup"}, {{HK_MULTI, "ctrl+shift+0"}}},
        {5, "ctrl+shift+0", {"trigger hotkey register failed: 5"}, {{HK_MULTI, "ctrl+shift+0"}}},
        {"ctrl+shift+z", 7, {"multi hotkey register failed: 7"}, {{HK_TRIGGER, "ctrl+shift+z"}}},
        {Config::array({"ctrl", "q"}), true,
         {"trigger hotkey register failed: [\"ctrl\",\"q\"]", "multi hotkey register failed: true"},
         {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hotkey.dump() + " " + r.multi.dump());
        std::filesystem::remove(env.data_folder() / "debug.log");
        held.clear();
        cfg["hotkey"] = r.hotkey;
        cfg["hotkey_multi"] = r.multi;
        flow.reset();
        start();
        EXPECT_EQ(held, r.held);
        for (const std::string& line : r.lines) EXPECT_NE(log_text().find("] " + line + "\r\n"), std::string::npos);
        EXPECT_EQ(overlay.isVisible(), false);
    }
}

TEST_F(Flow, NewHotkeysFromSettingsAreTakenAgain) {
    start();
    cfg["hotkey"] = "ctrl+alt+a";
    flow->register_trigger_hotkeys();
    flow->sync_hotkeys();
    EXPECT_EQ(held.at(HK_TRIGGER), "ctrl+alt+a");
}

TEST_F(Flow, QuitReleasesTheFourHotkeysInOrder) {
    cfg["last_answer"] = "旧";
    start();
    calls.clear();
    flow->release_hotkeys();
    EXPECT_EQ(calls, (std::vector<std::string>{"-1", "-2", "-3", "-4"}));
    EXPECT_TRUE(held.empty());
}

TEST_F(Flow, ARequestKeepsTheSettingsOfTheMomentItStarted) {
    cfg["mode"] = "direct";
    start();
    flow->on_trigger();
    cfg["mode"] = "ocr";
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cfg["mode"], "direct");
    answer(QStringLiteral("好"));
    flow->on_trigger();
    EXPECT_EQ(requests[1].cfg["mode"], "ocr");
}

TEST_F(Flow, DraggingTheOverlayStoresItsPosition) {
    start();
    emit overlay.position_changed(321, 45);
    EXPECT_EQ(cfg["overlay_pos"], Config::array({321, 45}));
    EXPECT_EQ(saved()["overlay_pos"], Config::array({321, 45}));
}

}  // namespace
}  // namespace kelvane
