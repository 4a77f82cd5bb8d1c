// Providers that stall, reset, crawl or flood: each fault costs only that
// provider's turn, with a readable error, and the next provider answers.
#include "api/constants.h"
#include "api/errors.h"
#include "api/exchange.h"
#include "api/strategies.h"
#include "fault_fixture.h"
#include "flood_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvane {
namespace {

using Texts = std::vector<std::string>;

const Texts kFellBack = {"智谱·5.3Flash …", "该模型失败，自动降级中…", "千问·3.8Max …"};
const Texts kFirstAnswered = {"智谱·5.3Flash …"};

class ProviderFaults : public test::ProviderFixture {
protected:
    std::string run() {
        progress.clear();
        return answer(cfg, images, [this](const std::string& s) { progress.push_back(s); });
    }
    Texts progress;
};

TEST_F(ProviderFaults, EachBrokenReplyFallsBackToTheNextProvider) {
    struct Row {
        const char* name;
        Json rule;
    };
    const Row rows[] = {
        {"stall", {{"action", "stall"}}},
        {"reset", {{"action", "reset"}}},
        {"close", {{"action", "close"}}},
        // One byte every 3 s: each wait for data is longer than the limit.
        {"crawl", {{"body", R"({"choices":[{"message":{"content":"too late"}}]})"}, {"byte_interval", 3.0}}},
    };
    // The answer closes its connection, so each fault below meets a fresh
    // one: on a kept connection, a reset or close before any reply is taken
    // for the server's idle close and the request is sent once more.
    reply("qwen", {{"answer", "备用答案"}, {"headers", {{"Connection", "close"}}}});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        server.clear_requests();
        Json rule = r.rule;
        rule["times"] = 1;
        reply("zhipu", rule);
        EXPECT_EQ(run(), "备用答案");
        EXPECT_EQ(progress, kFellBack);
        EXPECT_EQ(request_paths(), (Texts{path_of("zhipu"), path_of("qwen")}));
    }
}

TEST_F(ProviderFaults, WhenEveryProviderFaultsEachErrorIsListed) {
    reply("zhipu", {{"action", "stall"}});
    reply("qwen", {{"action", "reset"}});
    try {
        ADD_FAILURE() << "answered: " << run();
    } catch (const ApiError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("全部供应商均失败：智谱·5.3Flash:Timeout was reached", 0), 0u) << text;
        EXPECT_NE(text.find("；千问·3.8Max:Failure when receiving data from the peer"), std::string::npos) << text;
        EXPECT_NE(text.find("；DeepSeek:未配置密钥；豆包:未配置密钥；Kimi:未配置密钥"), std::string::npos) << text;
    }
}

TEST_F(ProviderFaults, SlowButSteadyReplyIsTheAnswerWithoutFallback) {
    // About 2.5 s in all, longer than the wait limit, but no single wait is.
    reply("zhipu", {{"body", R"({"choices":[{"message":{"content":"slow but steady"}}]})"},
                    {"byte_interval", 0.04}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), "slow but steady");
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(progress, kFirstAnswered);
}

TEST_F(ProviderFaults, HugeReplyIsDroppedWithAReadableErrorAndTheNextAnswers) {
    const Config messages = Config::parse(R"([{"role":"user","content":"hi"}])");
    reply("qwen", {{"answer", "备用答案"}});
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "Content-Length declared" : "no Content-Length");
        test::FloodServer flood(MAX_REPLY_BYTES + (1u << 20), declared);
        try {
            ADD_FAILURE() << "answered " << _chat_once(flood.url("/v1"), "sk-flood-0123456789", "m", messages).size()
                          << " bytes";
        } catch (const ApiError& e) {
            EXPECT_STREQ(e.what(), "服务商的回复过大（超过 64 MiB），已放弃");
        }

        cfg["providers"][0]["base_url"] = flood.url("/zhipu/v1");
        server.clear_requests();
        EXPECT_EQ(run(), "备用答案");
        EXPECT_EQ(progress, kFellBack);
        EXPECT_EQ(request_paths(), Texts{path_of("qwen")});
        EXPECT_EQ(flood.requests(), 2);
    }
}

TEST_F(ProviderFaults, LargeReplyBelowTheCapIsStillTheAnswer) {
    constexpr std::size_t kBytes = std::size_t{8} << 20;
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "Content-Length declared" : "no Content-Length");
        test::FloodServer flood(kBytes, declared);
        cfg["providers"][0]["base_url"] = flood.url("/zhipu/v1");
        EXPECT_EQ(run(), test::FloodServer::answer_of(kBytes));
        EXPECT_EQ(progress, kFirstAnswered);
    }
}

}  // namespace
}  // namespace kelvane
