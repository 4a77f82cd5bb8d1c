// The connection test of the settings dialog against the fake provider: one
// text-only question to the provider and model of the current entry with the
// key typed in its row; the reply or the failure in a box over the dialog,
// failures also in the debug log.
#include "api/http.h"
#include "app/answer_flow.h"
#include "base/background.h"
#include "config/config.h"
#include "fake_provider/fake_provider_process.h"
#include "gui_support.h"
#include "settings/connection_test.h"
#include "settings/settings_dialog.h"
#include "settings_support.h"
#include "support/temp_env.h"
#include "windows/overlay.h"
#include "windows/selector.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

namespace kelvane {
namespace {

using test::BoxCatcher;
using test::button;
using test::current_list;
using test::key_field;
using test::model_field;
using test::wait_until;

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_timeout_for_testing(5);
        cfg["keys"]["zhipu"] = "zk-saved-0001";
        cfg["keys"]["dashscope"] = "ds-saved-0001";
        cfg["keys"]["deepseek"] = "dk-saved-0001";
        cfg["active_provider"] = "zhipu";
    }

    void TearDown() override {
        dialog.reset();
        // No test may leave a thread behind that still talks to the provider
        // or writes into the test's folders.
        EXPECT_TRUE(wait_until([] { return detached_jobs_running() == 0; }, 15000));
        set_timeout_for_testing(0);
    }

    SettingsDialog& open() {
        dialog = std::make_unique<SettingsDialog>(cfg);
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get(), ::kelvane::test::kWindowWaitMs));
        return *dialog;
    }

    void click_test() { button(*dialog, QStringLiteral("测试连接"))->click(); }

    // Returns once the event loop has handled a marker posted now: whatever
    // a click queued for later has run by then.
    static void run_queued_work() {
        bool handled = false;
        QMetaObject::invokeMethod(qApp, [&] { handled = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(wait_until([&] { return handled; }));
    }

    std::filesystem::path log_path() const { return env.data_folder() / "debug.log"; }
    std::string log_text() const { return test::read_file(log_path()); }

    Config chat_requests() const { return provider.requests(); }
    static Config body_of(const Config& request) { return Config::parse(request["body"].get<std::string>()); }
    static std::string header(const Config& request, const std::string& name) {
        for (const Config& h : request["headers"])
            if (h[0] == name) return h[1].get<std::string>();
        return "";
    }

    test::TempEnv env;
    test::FakeProvider provider;
    Config cfg = test::settings_config(provider.url());
    std::unique_ptr<SettingsDialog> dialog;
    BoxCatcher boxes;
};

TEST_F(ConnectionTest, SuccessShowsTheReplyCutTo40CodePointsAndTheModelId) {
    // Characters outside the BMP count once; a cut by UTF-16 units would
    // differ, or split one.
    provider.add_rules({{"answer", repeat("答😀", 25)}});
    open();
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));

    const test::SeenBox& box = boxes.boxes()[0];
    EXPECT_EQ(box.title, QStringLiteral("测试成功"));
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.parent, dialog.get());
    EXPECT_EQ(box.text.toStdString(), "智谱·glm-5.3-flash 回复：" + repeat("答😀", 20));

    const Config requests = chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/zhipu/chat/completions");
    const Config body = body_of(requests[0]);
    EXPECT_EQ(body["model"], "glm-5.3-flash");
    EXPECT_EQ(body["messages"], Config::parse(R"([{"role":"user","content":"请只回复两个字：正常"}])"));
    EXPECT_FALSE(body.contains("thinking"));
    EXPECT_FALSE(body.contains("enable_thinking"));
    EXPECT_EQ(header(requests[0], "Authorization"), "Bearer zk-saved-0001");
    EXPECT_FALSE(std::filesystem::exists(log_path())) << "a success is not logged";
}

TEST_F(ConnectionTest, EveryPresetPassesAgainstItsOwnService) {
    provider.add_personas();
    for (const char* slot : {"zhipu", "deepseek", "doubao", "dashscope", "kimi"})
        cfg["keys"][slot] = std::string("sk-") + slot + "-0001";
    std::size_t shown = 0;
    for (const char* id : {"zhipu", "deepseek", "qwen", "doubao", "kimi"}) {
        SCOPED_TRACE(id);
        cfg["active_provider"] = id;
        open();
        click_test();
        ASSERT_TRUE(boxes.wait_for(++shown));
        EXPECT_EQ(boxes.boxes().back().title, QStringLiteral("测试成功")) << boxes.boxes().back().text.toStdString();
    }
    EXPECT_EQ(boxes.boxes().back().text.toStdString(), "Kimi·kimi-k3 回复：fake answer from kimi-k3");
}

TEST_F(ConnectionTest, FailureShows260CodePointsAndLogs300) {
    // The exchange's text for a reply without content names the finish reason.
    provider.add_rules({{"answer", ""}, {"finish_reason", repeat("错😀", 200)}});
    open();
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));

    const std::string who = "智谱·glm-5.3-flash 失败：";
    const std::string prefix = "模型返回空内容(finish_reason=";  // 22 code points
    const test::SeenBox& box = boxes.boxes()[0];
    EXPECT_EQ(box.title, QStringLiteral("测试失败"));
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.parent, dialog.get());
    EXPECT_EQ(box.text.toStdString(), who + prefix + repeat("错😀", 119));

    const std::string log = log_text();
    ASSERT_GT(log.size(), 11u);
    EXPECT_TRUE(std::regex_match(log.substr(0, 11), std::regex(R"(\[\d\d:\d\d:\d\d\] )"))) << log.substr(0, 11);
    EXPECT_EQ(log.substr(11), "test: " + who + prefix + repeat("错😀", 139) + "\r\n");
}

TEST_F(ConnectionTest, EveryKindOfFailureIsShownAndLoggedWithCrLfLineBreaks) {
    provider.add_rules({{"status", 500}, {"body", "坏\n了"}, {"content_type", "text/plain"}});
    open();
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));
    EXPECT_EQ(boxes.boxes()[0].text.toStdString(), "智谱·glm-5.3-flash 失败：HTTP 500: 坏\n了");
    EXPECT_NE(log_text().find("] test: 智谱·glm-5.3-flash 失败：HTTP 500: 坏\r\n了\r\n"), std::string::npos)
        << log_text();

    // No server at all.
    cfg["providers"][0]["base_url"] = "http://127.0.0.1:1/v1";
    open();
    click_test();
    ASSERT_TRUE(boxes.wait_for(2));
    EXPECT_EQ(boxes.boxes()[1].title, QStringLiteral("测试失败"));
    const QString who = QStringLiteral("智谱·glm-5.3-flash 失败：");
    EXPECT_TRUE(boxes.boxes()[1].text.startsWith(who)) << boxes.boxes()[1].text.toStdString();
    EXPECT_GT(boxes.boxes()[1].text.size(), who.size());
}

TEST_F(ConnectionTest, UsesTheKeyInTheFieldAndKeepsItOutOfBoxAndLog) {
    provider.add_rules({{"status", 401}, {"body", "unknown key zk-typed-0002"}});
    open();
    key_field(*dialog, "zhipu")->setText(QStringLiteral("  zk-typed-0002 "));
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));

    const Config requests = chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header(requests[0], "Authorization"), "Bearer zk-typed-0002");
    // The rows were written into the live record first.
    EXPECT_EQ(cfg["keys"]["zhipu"], "zk-typed-0002");
    EXPECT_TRUE(boxes.boxes()[0].text.startsWith(QStringLiteral("智谱·glm-5.3-flash 失败：HTTP 401")));
    EXPECT_FALSE(boxes.boxes()[0].text.contains(QStringLiteral("zk-typed-0002")));
    const std::string log = log_text();
    EXPECT_NE(log.find("test: 智谱·glm-5.3-flash 失败：HTTP 401"), std::string::npos) << log;
    EXPECT_EQ(log.find("zk-typed"), std::string::npos) << log;
}

TEST_F(ConnectionTest, NoNameOrPasswordOfAProxyUrlReachesTheBoxOrTheLog) {
    // libcurl quotes a proxy URL it cannot use whole in its error.
    env.set("all_proxy", "http://alice:s3cret%zz@127.0.0.1:99999");
    open();
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));
    const std::string box = boxes.boxes()[0].text.toStdString();
    EXPECT_NE(box.find("Unsupported proxy syntax in 'http://127.0.0.1:99999'"), std::string::npos) << box;
    EXPECT_EQ(box.find("s3cret"), std::string::npos) << box;
    const std::string log = log_text();
    EXPECT_NE(log.find("Unsupported proxy syntax in 'http://127.0.0.1:99999'"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("alice"), std::string::npos) << log;
}

struct ProviderCase {
    const char* name;
    int entry;  // in the current-model list
    const char* path;
    const char* model;
    const char* authorization;
    const char* extra_member;
    const char* extra_value;  // JSON
};

class TestedProvider : public ConnectionTest, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(TestedProvider, IsTheCurrentEntrysWithItsKeyModelAndExtraBody) {
    const ProviderCase& c = GetParam();
    open();
    current_list(*dialog)->setCurrentIndex(c.entry);
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));

    const Config requests = chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], c.path);
    EXPECT_EQ(header(requests[0], "Authorization"), c.authorization);
    const Config body = body_of(requests[0]);
    EXPECT_EQ(body["model"], c.model);
    EXPECT_EQ(body[c.extra_member], Config::parse(c.extra_value));
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("测试成功"));
}

INSTANTIATE_TEST_SUITE_P(
    Providers, TestedProvider,
    ::testing::Values(ProviderCase{"Qwen", 2, "/qwen/chat/completions", "qwen3.8-max", "Bearer ds-saved-0001",
                                   "enable_thinking", "false"},
                      ProviderCase{"DeepSeek", 1, "/deepseek/chat/completions", "deepseek-v4-flash-vision-exp",
                                   "Bearer dk-saved-0001", "thinking", R"({"type":"disabled"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ATypedModelIsTestedByItsNameAndKeptInTheRecord) {
    open();
    QLineEdit* text = model_field(*dialog, "zhipu")->lineEdit();
    text->setText(QStringLiteral("glm-new"));
    // Leaving the field rebuilds the list, whose entry then carries the name.
    emit text->editingFinished();
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));
    EXPECT_EQ(boxes.boxes()[0].text, QStringLiteral("智谱·glm-new 回复：fake answer from glm-new"));
    EXPECT_EQ(body_of(chat_requests()[0])["model"], "glm-new");
    EXPECT_EQ(cfg["selected_models"]["zhipu"], "glm-new");
    EXPECT_EQ(cfg["providers"][0]["models"].back(), Config({{"id", "glm-new"}, {"label", "glm-new"}}));
}

TEST_F(ConnectionTest, TwoQuickClicksGiveTwoResultsInTheOrderTheyEnd) {
    // The first test's reply is held until the test sends a request of its
    // own, after the second test's result is in.
    provider.add_rules(Config::array({{{"answer", "慢"}, {"gather", 2}, {"times", 1}},
                                      {{"answer", "快"}, {"times", 1}},
                                      {{"gather", 2}}}));
    open();
    click_test();
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));
    EXPECT_EQ(chat_requests().size(), 2u);
    provider.send_request("/release");
    ASSERT_TRUE(boxes.wait_for(2));
    EXPECT_EQ(boxes.boxes()[0].text, QStringLiteral("智谱·glm-5.3-flash 回复：快"));
    EXPECT_EQ(boxes.boxes()[1].text, QStringLiteral("智谱·glm-5.3-flash 回复：慢"));
}

TEST_F(ConnectionTest, ClosingTheDialogDuringATestDropsItsResultButTheTestEnds) {
    // The reply is held until the dialog is gone.
    provider.add_rules(Config::array({{{"status", 500}, {"body", "迟到"}, {"gather", 2}, {"times", 1}},
                                      {{"gather", 2}}}));
    open();
    click_test();
    ASSERT_TRUE(wait_until([&] { return chat_requests().size() == 1; }));
    EXPECT_EQ(detached_jobs_running(), 1);
    // The thread now holds the last reference to the worker; Qt allows a
    // QObject to die only on the thread it lives on, this one.
    std::atomic<QThread*> died_on{nullptr};
    // No context object: called directly, on the thread that destroys it.
    QObject::connect(dialog->last_test_worker_for_testing(), &QObject::destroyed,
                     [&] { died_on = QThread::currentThread(); });
    dialog.reset();
    provider.send_request("/release");
    ASSERT_TRUE(wait_until([] { return detached_jobs_running() == 0; }));
    // The worker is destroyed on this thread after its result was sent here:
    // a box for that result would have come first.
    ASSERT_TRUE(wait_until([&] { return died_on.load() != nullptr; }));
    EXPECT_EQ(died_on.load(), QCoreApplication::instance()->thread());
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_NE(log_text().find("] test: 智谱·glm-5.3-flash 失败：HTTP 500: 迟到\r\n"), std::string::npos);
}

// The answer flow over the same live record, as the program runs it beside
// the dialog, asking the fake provider about a small grey capture.
struct AnswersBeside {
    explicit AnswersBeside(Config& cfg) : flow(cfg, overlay, counter, seams()) { flow.start(); }
    ~AnswersBeside() { flow.stop(); }

    // Asks once and waits for `answer` to be shown and saved.
    bool ask(const std::string& answer) {
        flow.on_trigger();
        return wait_until([&] { return flow.last_answer() == answer; });
    }

    static FlowSeams seams() {
        FlowSeams s = FlowSeams::real();
        s.capture = [] {
            ScreenImage image;
            image.width = image.height = 16;
            image.stride = 64;
            image.pixels.assign(16 * 64, 0x80);
            return image;
        };
        s.register_hotkey = [](int, const std::string&) { return true; };
        s.unregister_hotkey = [](int) {};
        s.preconnect = [](const Config&) {};
        return s;
    }

    OverlayWidget overlay;
    MultiShotDialog counter;
    AnswerFlow flow;
};

// The test asks with what was typed, but a dialog closed without "保存"
// leaves the stored keys and models: the next answer asks with them, and its
// save keeps them in config.json (keys.txt may long be gone).
TEST_F(ConnectionTest, ClosingWithoutSavingKeepsTheStoredKeyAndModelAfterATest) {
    provider.add_rules(Config::array({{{"status", 401}, {"body", "bad key"}, {"times", 1}}, {{"answer", "好"}}}));
    save_config(cfg);
    const Config stored = cfg;
    open();
    key_field(*dialog, "zhipu")->setText(QStringLiteral("zk-typed-0002"));
    key_field(*dialog, "kimi")->setText(QStringLiteral("kk-typed-0002"));
    QLineEdit* text = model_field(*dialog, "zhipu")->lineEdit();
    text->setText(QStringLiteral("glm-typed"));
    emit text->editingFinished();
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));
    ASSERT_EQ(boxes.boxes()[0].title, QStringLiteral("测试失败"));
    ASSERT_EQ(chat_requests().size(), 1u);
    EXPECT_EQ(header(chat_requests()[0], "Authorization"), "Bearer zk-typed-0002");
    EXPECT_EQ(body_of(chat_requests()[0])["model"], "glm-typed");

    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !dialog->isVisible(); }));
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(cfg["keys"], stored["keys"]);
    EXPECT_EQ(cfg, stored);

    AnswersBeside answers(cfg);
    ASSERT_TRUE(answers.ask("好"));
    ASSERT_EQ(chat_requests().size(), 2u);
    EXPECT_EQ(header(chat_requests()[1], "Authorization"), "Bearer zk-saved-0001");
    EXPECT_EQ(body_of(chat_requests()[1])["model"], "glm-5.3-flash");
    const Config saved = load_config();
    EXPECT_EQ(saved["keys"], stored["keys"]);
    EXPECT_EQ(saved["selected_models"], stored["selected_models"]);
    EXPECT_EQ(saved["providers"], stored["providers"]);
}

// An answer that arrives while the dialog is still open after a test is
// saved with the tested key in the record; closing without "保存" writes
// the stored key back at once, not only at the next save.
TEST_F(ConnectionTest, ClosingWithoutSavingRewritesAFileSavedWithTheTestedKey) {
    provider.add_rules(Config::array({{{"status", 401}, {"body", "bad key"}, {"times", 1}}, {{"answer", "好"}}}));
    save_config(cfg);
    AnswersBeside answers(cfg);
    open();
    key_field(*dialog, "zhipu")->setText(QStringLiteral("zk-typed-0002"));
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));
    ASSERT_TRUE(answers.ask("好"));
    ASSERT_EQ(load_config()["keys"]["zhipu"], "zk-typed-0002") << "saved while the dialog was open";

    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !dialog->isVisible(); }));
    const Config saved = load_config();
    EXPECT_EQ(saved["keys"]["zhipu"], "zk-saved-0001");
    EXPECT_EQ(saved["last_answer"], "好") << "what the answer stored stays";
}

TEST_F(ConnectionTest, SavingAfterATestKeepsWhatWasTyped) {
    open();
    key_field(*dialog, "zhipu")->setText(QStringLiteral("zk-typed-0002"));
    click_test();
    ASSERT_TRUE(boxes.wait_for(1));
    button(*dialog, QStringLiteral("保存"))->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    dialog.reset();
    EXPECT_EQ(cfg["keys"]["zhipu"], "zk-typed-0002");
}

TEST_F(ConnectionTest, AnEmptyKeyIsReportedAndNothingIsSent) {
    cfg["active_provider"] = "qwen";
    open();
    key_field(*dialog, "qwen")->setText(QStringLiteral("   "));
    click_test();  // the warning runs modally; the catcher closes it
    ASSERT_EQ(boxes.boxes().size(), 1u);
    const test::SeenBox& box = boxes.boxes()[0];
    EXPECT_EQ(box.title, QStringLiteral("Kelvane"));
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.parent, dialog.get());
    EXPECT_EQ(box.text, QStringLiteral("千问 还没有填 API Key。"));
    EXPECT_EQ(cfg["keys"]["dashscope"], "") << "the rows reach the record first";
    run_queued_work();
    // No thread running, so none that might still send.
    EXPECT_EQ(detached_jobs_running(), 0);
    EXPECT_EQ(chat_requests().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(ConnectionTest, WithoutProvidersNothingHappens) {
    cfg["providers"] = Config::array();
    open();
    click_test();
    run_queued_work();
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(detached_jobs_running(), 0);
    EXPECT_EQ(chat_requests().size(), 0u);
}

}  // namespace
}  // namespace kelvane
