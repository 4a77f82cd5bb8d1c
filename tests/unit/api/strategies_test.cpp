// The answer strategies against the fake provider: every preset provider
// points at its own path of one server, so the test can see who was asked.
#include "api/errors.h"
#include "api/exchange.h"
#include "api/strategies.h"
#include "api_test_support.h"
#include "config/config.h"
#include "config/providers.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using Texts = std::vector<std::string>;

// The direct strategy reports this after each refused link, including the last one, where nothing
// is left to fall back to. A provider without a key produces no progress text at all, and the
// extraction chain of two_step moves on without it.
const std::string kFailing = "该模型失败，自动降级中…";

class Strategies : public test::FakeProviderTest {
protected:
    Strategies() : cfg(DEFAULT_CONFIG) {
        test::point_providers_at(cfg, server.url());
        for (auto& slot : cfg["keys"].items()) slot.value() = "";
        cfg["active_provider"] = "zhipu";
        cfg["mode"] = "direct";
    }

    // Takes key slots, not provider ids: the two differ for qwen, whose key sits in the slot
    // "dashscope".
    void give_keys(std::initializer_list<const char*> slots) {
        for (const char* slot : slots) cfg["keys"][slot] = std::string("key-") + slot + "-0123456789";
    }
    static std::string path_of(const std::string& id) { return "/" + id + "/v1/chat/completions"; }
    // Sets the server's response for one provider's path. A provider without a rule answers "fake
    // answer from " plus the model name, which several tests use to see which model replied.
    void reply(const std::string& id, Json rule) {
        rule["path"] = path_of(id);
        server.add_rules(rule);
    }
    void refuse(const std::string& id, int status, const std::string& body = "down") {
        reply(id, {{"status", status}, {"body", body}});
    }

    // progress is appended to and not cleared here, so a test that calls run() again and compares
    // the texts must clear it first.
    std::string run() {
        return answer(cfg, images, [this](const std::string& text) { progress.push_back(text); });
    }
    // The ApiError text of a run that must fail.
    std::string run_error() { return test::error_of<ApiError>([this] { return run(); }); }

    Config cfg;
    ImageList images{test::flat_image(32, 24)};
    Texts progress;
};

TEST_F(Strategies, DirectWithoutKeysAsksNobody) {
    // A link skipped for want of a key is listed under the bare provider name. One that was asked
    // is listed with its model too, as in "智谱·5.3Flash".
    EXPECT_EQ(run_error(),
              "全部供应商均失败：智谱:未配置密钥；千问:未配置密钥；DeepSeek:未配置密钥；豆包:未配置密钥；Kimi:未配置密钥");
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Strategies, DirectChainStartsWithTheActiveProvider) {
    // The active provider moves to the front and the others keep their order: doubao, zhipu, qwen,
    // deepseek, kimi. It must not be asked again at its old place.
    cfg["active_provider"] = "doubao";
    give_keys({"zhipu", "deepseek", "doubao", "dashscope", "kimi"});
    for (const char* id : {"zhipu", "qwen", "deepseek", "doubao", "kimi"}) refuse(id, 500, std::string("err-") + id);

    EXPECT_EQ(run_error(),
              "全部供应商均失败：豆包·Seed1.6V:HTTP 500: err-doubao；智谱·5.3Flash:HTTP 500: err-zhipu；"
              "千问·3.8Max:HTTP 500: err-qwen；DeepSeek·V4Flash:HTTP 500: err-deepseek；Kimi·K3:HTTP 500: err-kimi");
    EXPECT_EQ(progress, (Texts{"豆包·Seed1.6V …", kFailing, "智谱·5.3Flash …", kFailing, "千问·3.8Max …", kFailing,
                               "DeepSeek·V4Flash …", kFailing, "Kimi·K3 …", kFailing}));
    EXPECT_EQ(request_paths(), (Texts{path_of("doubao"), path_of("zhipu"), path_of("qwen"), path_of("deepseek"),
                                      path_of("kimi")}));
}

TEST_F(Strategies, DirectSkipsProvidersWithoutKeys) {
    give_keys({"dashscope"});
    EXPECT_EQ(run(), "fake answer from qwen3.8-max");
    EXPECT_EQ(progress, (Texts{"千问·3.8Max …"}));
    EXPECT_EQ(request_paths(), (Texts{path_of("qwen")}));

    // The question: the direct prompt, then the image, with Qwen's extra body.
    const Config body = request_body(0);
    EXPECT_EQ(body["model"], "qwen3.8-max");
    const Config& content = body["messages"][0]["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["text"], std::string(DIRECT_PROMPT));
    EXPECT_EQ(content[1]["type"], "image_url");
    // The JSON keeps insertion order, so the last key being enable_thinking shows that the extra
    // body was added after the common members.
    EXPECT_EQ(std::prev(body.end()).key(), "enable_thinking");
}

TEST_F(Strategies, DirectFallsBackAfterARefusal) {
    give_keys({"zhipu", "dashscope"});
    // The selected model changes both the label in the progress text and the model in the request
    // body.
    cfg["selected_models"]["zhipu"] = "glm-4.6v-flash";
    refuse("zhipu", 401, "invalid key");
    // The spaces around the reply check that the answer comes back trimmed.
    reply("qwen", {{"answer", "  42  "}});
    EXPECT_EQ(run(), "42");
    EXPECT_EQ(progress, (Texts{"智谱·4.6V免费 …", kFailing, "千问·3.8Max …"}));
    EXPECT_EQ(request_body(0)["model"], "glm-4.6v-flash");
}

TEST_F(Strategies, DirectEntriesUseTheBriefOfEachError) {
    give_keys({"kimi"});
    // The body has 218 characters: 18 up to the first z, then 200. The error text keeps the first
    // 160, so 142 of the z's remain, and _brief() then shortens "HTTP 500: " plus that cut for the
    // list.
    const std::string body = "line one\nline two " + std::string(200, 'z');
    refuse("kimi", 500, body);
    const std::string text = run_error();
    const std::string full_error = "HTTP 500: " + body.substr(0, 160);
    EXPECT_EQ(text, "全部供应商均失败：智谱:未配置密钥；千问:未配置密钥；DeepSeek:未配置密钥；豆包:未配置密钥；Kimi·K3:" +
                        _brief(full_error));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(progress, (Texts{"Kimi·K3 …", kFailing}));
}

TEST_F(Strategies, DirectUnknownFormatFailsThatLinkOnlyWithoutARequest) {
    give_keys({"zhipu", "dashscope"});
    // get_provider() gives access to the entry inside cfg, so this assignment changes the
    // configuration that run() uses.
    get_provider(cfg, "zhipu")["format"] = "gemini";
    EXPECT_EQ(run(), "fake answer from qwen3.8-max");
    EXPECT_EQ(progress, (Texts{"智谱·5.3Flash …", kFailing, "千问·3.8Max …"}));
    EXPECT_EQ(request_paths(), (Texts{path_of("qwen")}));
}

TEST_F(Strategies, DirectChainOfHandAddedAndMissingProviders) {
    // An active provider outside the fallback order makes six links.
    Config local = get_provider(cfg, "kimi");
    // local is a copy, so the new id and name leave the kimi entry as it was.
    local["id"] = "local";
    local["name"] = "本地";
    cfg["providers"].push_back(local);
    cfg["active_provider"] = "local";
    EXPECT_EQ(run_error(), "全部供应商均失败：本地:未配置密钥；智谱:未配置密钥；千问:未配置密钥；DeepSeek:未配置密钥；"
                           "豆包:未配置密钥；Kimi:未配置密钥");

    // A fallback id that names no provider stands for the first of the list,
    // which is then asked once per link.
    cfg["providers"].erase(cfg["providers"].size() - 1);  // "local"
    cfg["providers"].erase(4);                            // "kimi"
    cfg["active_provider"] = "nobody";
    give_keys({"zhipu"});
    refuse("zhipu", 503, "busy");
    // Repeats are dropped by id. "nobody" becomes zhipu at the front, so the zhipu of the fallback
    // order is left out. "kimi" is a different id, stays as the fifth link and turns into zhipu as
    // well, which gives two requests to the same path.
    EXPECT_EQ(run_error(), "全部供应商均失败：智谱·5.3Flash:HTTP 503: busy；千问:未配置密钥；DeepSeek:未配置密钥；"
                           "豆包:未配置密钥；智谱·5.3Flash:HTTP 503: busy");
    EXPECT_EQ(request_paths(), (Texts{path_of("zhipu"), path_of("zhipu")}));
}

TEST_F(Strategies, EmptyProviderListIsTheLookupsOwnError) {
    cfg["providers"] = Config::array();
    give_keys({"zhipu"});
    for (const char* mode : {"direct", "two_step"}) {
        cfg["mode"] = mode;
        // The lookup's exception must leave answer() unwrapped in both modes. The ApiError handler
        // stands first so that a wrapped error is reported as a failure and cannot pass as the
        // expected runtime_error.
        try {
            run();
            ADD_FAILURE() << "answered";
        } catch (const ApiError& e) {
            ADD_FAILURE() << "wrapped: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()), "");
        }
    }
}

TEST_F(Strategies, ModeChoosesTheStrategy) {
    // These keys let either strategy finish: dashscope or zhipu can extract and deepseek can
    // reason. No row therefore ends in an exception.
    give_keys({"zhipu", "deepseek", "dashscope"});
    struct Row {
        Json mode;  // null: member missing
        bool two_step;
    };
    // The match is exact and case-sensitive; another spelling, a number or a missing mode falls to
    // direct.
    const Row rows[] = {{"two_step", true}, {"direct", false}, {"Two_Step", false},
                        {"TWO_STEP", false}, {nullptr, false}, {2, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode.dump());
        if (r.mode.is_null())
            cfg.erase("mode");
        else
            cfg["mode"] = r.mode;
        progress.clear();
        run();
        ASSERT_FALSE(progress.empty());
        // rfind() from position 0 is a prefix test. Extraction labels start with "OCR：", while a
        // direct run starts with the provider's name.
        EXPECT_EQ(progress[0].rfind("OCR：", 0) == 0, r.two_step) << progress[0];
    }
}

TEST_F(Strategies, WorksWithoutAProgressCallback) {
    give_keys({"kimi"});
    // Both the omitted argument and an explicitly empty callback must be accepted without being
    // called.
    EXPECT_EQ(answer(cfg, images), "fake answer from kimi-k3");
    EXPECT_EQ(answer(cfg, images, ProgressCallback()), "fake answer from kimi-k3");
}

class TwoStep : public Strategies {
protected:
    // Runs after the base constructor, so it replaces the "direct" set there.
    TwoStep() { cfg["mode"] = "two_step"; }
};

TEST_F(TwoStep, ExtractsThenReasonsFromTheText) {
    give_keys({"zhipu", "deepseek", "doubao", "dashscope", "kimi"});
    refuse("qwen", 500, "ocr down");
    // The outer whitespace must be gone when the text follows REASON_PROMPT and a blank line,
    // while the double spaces inside it stay.
    reply("zhipu", {{"answer", "\n 1. 1+1=?  A.1  B.2 \n"}});
    reply("deepseek", {{"answer", "B"}});
    EXPECT_EQ(run(), "B");
    EXPECT_EQ(progress, (Texts{"OCR：千问·3.8Max …", "OCR：智谱·5.3Flash …", "推理：DeepSeek·V4Flash …"}));
    ASSERT_EQ(request_paths(), (Texts{path_of("qwen"), path_of("zhipu"), path_of("deepseek")}));

    for (std::size_t i : {0u, 1u}) {
        const Config content = request_body(i)["messages"][0]["content"];
        ASSERT_EQ(content.size(), 2u);
        EXPECT_EQ(content[0]["text"], std::string(OCR_PROMPT));
        EXPECT_EQ(content[1]["type"], "image_url");
    }
    const Config reason = request_body(2);
    EXPECT_EQ(reason["model"], "deepseek-v4-flash-vision-exp");
    // The reasoning request carries a plain string as content, with no image part. Comparing dumps
    // checks the order of the members too.
    EXPECT_EQ(reason["messages"].dump(),
              Config::array({{{"role", "user"}, {"content", std::string(REASON_PROMPT) + "\n\n1. 1+1=?  A.1  B.2"}}})
                  .dump());
    EXPECT_EQ(std::prev(reason.end()).key(), "thinking");
    EXPECT_EQ(reason["thinking"].dump(), R"({"type":"disabled"})");
}

TEST_F(TwoStep, MissingKeysAreReportedBeforeAnyRequest) {
    struct Row {
        std::vector<const char*> slots;
        const char* text;
    };
    const char* need_ocr = "两步走模式需要「千问」或「智谱」的 API Key（做 OCR）";
    const char* need_reason = "两步走模式需要「DeepSeek」的 API Key（做推理）";
    // The extraction key is checked before the reasoning key, so an empty set reports the former.
    // A doubao key satisfies the extraction check; a kimi key does not while kimi is not the
    // ocr_provider.
    const Row rows[] = {
        {{}, need_ocr},
        {{"deepseek"}, need_ocr},
        {{"kimi"}, need_ocr},
        {{"dashscope"}, need_reason},
        {{"doubao"}, need_reason},
    };
    for (const Row& r : rows) {
        for (auto& slot : cfg["keys"].items()) slot.value() = "";
        for (const char* slot : r.slots) give_keys({slot});
        EXPECT_EQ(run_error(), r.text);
    }
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TwoStep, ExtractionOrderFollowsTheConfiguredProvider) {
    give_keys({"zhipu", "deepseek", "doubao", "dashscope"});
    cfg["ocr_provider"] = "zhipu";
    refuse("zhipu", 500, "e1");
    refuse("qwen", 429, "e2");
    refuse("doubao", 500, "e3");
    // The configured provider leads and the rest follow as qwen, doubao. Entries here carry the
    // provider name without its model, and deepseek is not asked, since there is no text to reason
    // from.
    EXPECT_EQ(run_error(), "OCR 全部失败：智谱:HTTP 500: e1；千问:HTTP 429：限流或额度用尽：稍后再试，或在设置里换一个模型: e2；"
                           "豆包:HTTP 500: e3");
    EXPECT_EQ(progress, (Texts{"OCR：智谱·5.3Flash …", "OCR：千问·3.8Max …", "OCR：豆包·Seed1.6V …"}));
    EXPECT_EQ(request_paths(), (Texts{path_of("zhipu"), path_of("qwen"), path_of("doubao")}));
}

TEST_F(TwoStep, ProviderOutsideTheOrderGoesFirstAndKeysFilterTheChain) {
    // qwen and doubao belong to the extraction order but have no key, so they drop out silently
    // and zhipu comes straight after kimi.
    give_keys({"kimi", "zhipu", "deepseek"});
    cfg["ocr_provider"] = "kimi";
    refuse("kimi", 500, "no");
    EXPECT_EQ(run(), "fake answer from deepseek-v4-flash-vision-exp");
    EXPECT_EQ(progress, (Texts{"OCR：Kimi·K3 …", "OCR：智谱·5.3Flash …", "推理：DeepSeek·V4Flash …"}));

    progress.clear();
    cfg.erase("ocr_provider");  // Qwen by default, but it has no key here
    EXPECT_EQ(run(), "fake answer from deepseek-v4-flash-vision-exp");
    // kimi still has a key, but it joined the chain through ocr_provider alone, so it is gone from
    // this run.
    EXPECT_EQ(progress, (Texts{"OCR：智谱·5.3Flash …", "推理：DeepSeek·V4Flash …"}));
}

TEST_F(TwoStep, FailedReasoningHasNoFallback) {
    // kimi and zhipu have keys as well, which shows that the failure is final by rule and not for
    // lack of another provider.
    give_keys({"deepseek", "dashscope", "kimi", "zhipu"});
    reply("qwen", {{"answer", "题目"}});
    refuse("deepseek", 429, R"({"error":"quota"})");
    EXPECT_EQ(run_error(),
              R"(推理失败（DeepSeek·V4Flash）：HTTP 429：限流或额度用尽：稍后再试，或在设置里换一个模型: {"error":"quota"})");
    EXPECT_EQ(request_paths(), (Texts{path_of("qwen"), path_of("deepseek")}));
}

TEST_F(TwoStep, EmptyExtractionCountsAsAFailure) {
    give_keys({"deepseek", "dashscope", "zhipu"});
    // A reply of blanks moves the chain on to zhipu. There the answer is null and the reasoning
    // text is taken as the extraction instead.
    reply("qwen", {{"answer", "   "}, {"finish_reason", "length"}});
    reply("zhipu", {{"answer", nullptr}, {"reasoning", "文字"}});
    EXPECT_EQ(run(), "fake answer from deepseek-v4-flash-vision-exp");
    // Index 2 is the reasoning request, after the two extraction attempts.
    EXPECT_EQ(request_body(2)["messages"][0]["content"], std::string(REASON_PROMPT) + "\n\n文字");
}

}  // namespace
}  // namespace kelvane
