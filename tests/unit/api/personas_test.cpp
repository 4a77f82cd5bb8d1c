// The preset providers asked the way each real service answers (the fake
// provider's personas): a preset that its service refuses, or a reply that
// a service cuts off, must show here.
#include "api/errors.h"
#include "api/exchange.h"
#include "api/strategies.h"
#include "api_test_support.h"
#include "config/config.h"
#include "config/providers.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

const std::string kKey = "sk-persona-0123456789";

class Personas : public test::FakeProviderTest {
protected:
    Personas() : cfg(DEFAULT_CONFIG) { test::point_providers_at(cfg, server.url()); }

    // One image question to the provider's model, as the direct strategy
    // asks it.
    std::string ask(const Config& provider, const std::string& model) {
        const Config extra = provider.contains("extra_body") ? provider["extra_body"] : Config();
        return _chat_once(provider["base_url"], kKey, model,
                          _encode_messages(provider, images, "你是答题助手"), extra);
    }
    std::string ask(const std::string& id) {
        const Config& provider = get_provider(cfg, id);
        return ask(provider, selected_model(cfg, provider));
    }

    Config cfg;
    ImageList images{test::flat_image(32, 24)};
};

TEST_F(Personas, EveryPresetModelIsAnsweredByItsService) {
    server.add_personas();
    for (const Config& provider : cfg["providers"]) {
        for (const Config& model : provider["models"]) {
            const std::string id = model["id"];
            SCOPED_TRACE(provider["id"].get<std::string>() + " " + id);
            try {
                EXPECT_EQ(ask(provider, id), "fake answer from " + id);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

TEST_F(Personas, ThinkingThatFillsTheBudgetIsNoAnswer) {
    // The token budget of every request is 4096; these models think inside it.
    for (const char* id : {"zhipu", "kimi"}) {
        SCOPED_TRACE(id);
        server.clear_rules();
        Json cut_off = test::FakeProvider::persona_rule(id);
        cut_off["thinking_tokens"] = 5000;
        server.add_rules(cut_off);
        EXPECT_EQ(test::error_of<ApiError>([&] { return ask(id); }), "模型返回空内容(finish_reason=length)");
    }
    // A thought that fits leaves room for the answer.
    server.clear_rules();
    Json thinks_long = test::FakeProvider::persona_rule("zhipu");
    thinks_long["thinking_tokens"] = 4000;
    thinks_long["answer"] = "B";
    server.add_rules(thinks_long);
    EXPECT_EQ(ask("zhipu"), "B");
}

TEST_F(Personas, CutOffThinkingGivesWayToTheNextProvider) {
    Json cut_off = test::FakeProvider::persona_rule("zhipu");
    cut_off["thinking_tokens"] = 5000;
    server.add_rules(cut_off);
    server.add_personas();
    for (auto& slot : cfg["keys"].items()) slot.value() = "";
    cfg["keys"]["zhipu"] = kKey;
    cfg["keys"]["dashscope"] = kKey;
    cfg["active_provider"] = "zhipu";
    cfg["mode"] = "direct";
    std::vector<std::string> progress;
    EXPECT_EQ(answer(cfg, images, [&](const std::string& text) { progress.push_back(text); }),
              "fake answer from qwen3.8-max");
    EXPECT_EQ(progress, (std::vector<std::string>{"智谱·5.3Flash …", "该模型失败，自动降级中…", "千问·3.8Max …"}));
}

// What each service says when it refuses the account, as the user reads it:
// the status, the program's hint for it, and the service's own words.
TEST_F(Personas, RefusalsCarryTheServicesOwnWords) {
    struct Row {
        const char* id;
        const char* fault;
        const char* starts;
        const char* contains;
    };
    const Row rows[] = {
        {"zhipu", "bad_key", "HTTP 401：密钥无效", "\"1002\""},
        {"zhipu", "no_balance", "HTTP 429：限流或额度用尽", "您的账户已欠费"},
        {"deepseek", "bad_key", "HTTP 401：密钥无效", "Authentication Fails"},
        {"deepseek", "no_balance", "HTTP 402: ", "Insufficient Balance"},
        {"deepseek", "rate_limited", "HTTP 429：限流或额度用尽", "Rate Limit Reached"},
        {"qwen", "other_region_key", "HTTP 401：密钥无效", "invalid_api_key"},
        {"qwen", "no_balance", "HTTP 400: ", "Arrearage"},
        {"doubao", "no_balance", "HTTP 403：无权限", "AccountOverdueError"},
        {"doubao", "rate_limited", "HTTP 429：限流或额度用尽", "RateLimitExceeded"},
        {"kimi", "bad_key", "HTTP 401：密钥无效", "invalid_authentication_error"},
        {"kimi", "no_balance", "HTTP 403：无权限", "exceeded_current_quota_error"},
        {"kimi", "rate_limited", "HTTP 429：限流或额度用尽", "rate_limit_reached_error"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.id) + " " + r.fault);
        server.clear_rules();
        Json rule = test::FakeProvider::persona_rule(r.id);
        rule["fault"] = r.fault;
        server.add_rules(rule);
        const std::string text = test::error_of<HttpStatusError>([&] { return ask(r.id); });
        EXPECT_EQ(text.rfind(r.starts, 0), 0u) << text;
        EXPECT_NE(text.find(r.contains), std::string::npos) << text;
        EXPECT_EQ(text.find(kKey), std::string::npos) << "the key stays out of the text";
    }
}

}  // namespace
}  // namespace kelvane
