// Pooled clients keep their connections for the whole run: later requests
// go out on the connection of the earlier ones, a connection the server closed while idle
// is replaced without an error, and a pre-connect prepares a host without
// sending anything. Also: a question tried on several providers encodes its
// images once.
#include "api/band_scaler.h"
#include "api/capture_reducer.h"
#include "api/exchange.h"
#include "api/http.h"
#include "api/image_pipeline.h"
#include "api/strategies.h"
#include "api_test_support.h"
#include "app/warm_start.h"
#include "base/background.h"
#include "config/config.h"
#include "platform/proxy_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;

const Config kTextMessages = Config::parse(R"([{"role":"user","content":"hi"}])");

// Polls `done` (which asks the server) until it holds or 20 s have passed.
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Connection ids of the chat requests received, in order.
std::vector<int> connections_of_requests(const test::FakeProvider& server) {
    std::vector<int> ids;
    for (const Json& r : server.requests()) ids.push_back(r["connection"].get<int>());
    return ids;
}

class ConnectionCache : public test::FakeProviderTest {
protected:
    std::string ask() { return _chat_once(server.url("/v1"), "sk-cache-key-0123", "m", kTextMessages); }
    bool closed_for_idleness(std::size_t count) {
        std::size_t n = 0;
        for (const Json& c : server.connections()) n += c["closed"] == "idle";
        return n >= count;
    }
};

TEST_F(ConnectionCache, LaterRequestsGoOutOnTheFirstConnection) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(), "fake answer from m");
    const std::vector<int> ids = connections_of_requests(server);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids, std::vector<int>(4, ids.front()));
}

TEST_F(ConnectionCache, AConnectionTheServerClosedWhileIdleIsReplacedWithoutAnError) {
    server.set_idle_close(0.2);
    for (std::size_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ask(), "fake answer from m");
        ASSERT_TRUE(wait_for([&] { return closed_for_idleness(i); }));
    }
    const std::vector<int> ids = connections_of_requests(server);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
}

// The race real servers lose now and then: the kept connection is closed
// just as the next request goes out on it, so that request gets no reply.
// It is sent again, whole and unchanged, on a new connection.
TEST_F(ConnectionCache, ARequestCaughtByAnIdleCloseIsSentAgainOnANewConnection) {
    const Config image_messages = Config::parse(
        R"([{"role":"user","content":[{"type":"text","text":"看图"},)"
        R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,)" +
        std::string(300000, 'A') + R"("}}]}])");
    EXPECT_EQ(ask(), "fake answer from m");
    server.add_rules({{"action", "close"}, {"times", 1}});
    EXPECT_EQ(_chat_once(server.url("/v1"), "sk-cache-key-0123", "m", image_messages), "fake answer from m");
    const std::vector<int> ids = connections_of_requests(server);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[0]) << "the second request went out on the kept connection";
    EXPECT_NE(ids[2], ids[1]);
    EXPECT_EQ(server.requests()[1]["body"], server.requests()[2]["body"]);
    EXPECT_EQ(request_body(2)["messages"], image_messages);
}

TEST_F(ConnectionCache, RequestsAtTheSameTimeEachGetAConnectionAndAllAreKeptForLaterOnes) {
    // A question, a pre-connect and a connection test: each client keeps
    // the connection it opened, and the pool keeps all three clients.
    constexpr std::size_t kAtOnce = 3;
    // Each reply waits until all of them are in flight, so they overlap
    // however slowly the threads get going.
    server.add_rules({{"answer", "slow"}, {"gather", kAtOnce}, {"times", 2 * kAtOnce}});
    auto ask_at_once = [&] {
        std::vector<std::string> answers(kAtOnce);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < answers.size(); ++i) threads.emplace_back([&, i] { answers[i] = ask(); });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(answers, std::vector<std::string>(kAtOnce, "slow"));
    };
    auto distinct = [](std::vector<int> ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    };
    ask_at_once();
    const std::vector<int> first = distinct(connections_of_requests(server));
    EXPECT_EQ(first.size(), kAtOnce);
    ask_at_once();
    EXPECT_EQ(distinct(connections_of_requests(server)), first) << "a connection of the first round was lost";
    EXPECT_EQ(server.connections().size(), kAtOnce);
}

// A connection test to another provider that ends after a question: the
// next question still goes out on the first question's connection, not on
// a new one from the client the test gave back last.
TEST_F(ConnectionCache, AQuestionTakesTheClientThatLastWentToItsHost) {
    test::FakeProvider other;
    other.add_rules({{"answer", "slow"}, {"delay", 2.0}, {"times", 1}});
    std::string test_answer;
    std::thread connection_test(
        [&] { test_answer = _chat_once(other.url("/v1"), "sk-other-key-0123", "m", kTextMessages); });
    ASSERT_TRUE(wait_for([&] { return other.requests().size() == 1; }));
    EXPECT_EQ(ask(), "fake answer from m");
    connection_test.join();
    EXPECT_EQ(test_answer, "slow");
    EXPECT_EQ(ask(), "fake answer from m");
    const std::vector<int> ids = connections_of_requests(server);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(server.connections().size(), 1u);
}

TEST_F(ConnectionCache, PreconnectSendsNothingAndAFailedOneChangesNothing) {
    preconnect(server.url("/v1/chat/completions"));
    const Json connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]["requests"], 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(ask(), "fake answer from m");

    // Nothing listens there, and it is not even a URL: no throw, no wait.
    const auto start = Clock::now();
    preconnect("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/v1/chat/completions");
    preconnect("not a url");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
    try {
        _chat_once(refused, "k", "m", kTextMessages);
        ADD_FAILURE() << "answered";
    } catch (const HttpClientError& e) {
        EXPECT_NE(std::string(e.what()).find("Couldn't connect to server"), std::string::npos) << e.what();
    }
}

// Proxy detection is waited for once per question, counted from whoever
// started it: a pre-connect at the press holds the pool's client while it
// waits, and the question behind it must not wait a second time.
TEST_F(ConnectionCache, AQuestionBehindAPreconnectWaitsForDetectionNoSecondTime) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int waits = 0;
        bool open = false;
        std::atomic<Clock::time_point> now{Clock::time_point{} + std::chrono::hours(1)};
    };
    const auto gate = std::make_shared<Gate>();
    platform::ProxyResolver::Timing timing;
    timing.first_answer_wait = std::chrono::seconds(1);
    platform::ProxyResolver resolver(
        [gate](const platform::UserProxySettings&, const std::string&) -> platform::AutoProxyAnswer {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->changed.wait(lock, [&] { return gate->open; });  // detection that never ends in time
            return std::nullopt;
        },
        [gate] { return gate->now.load(); }, timing,
        [gate] {
            std::lock_guard<std::mutex> lock(gate->mutex);
            ++gate->waits;
            gate->changed.notify_all();
        });
    const platform::UserProxySettings detect{true, "", "", ""};
    set_system_proxies_for_testing([&](const std::string& url) {
        return std::optional<std::vector<std::string>>(resolver.proxies_for(detect, url));
    });

    std::thread press([&] { preconnect(server.url("/v1/chat/completions")); });
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->waits == 1; }));
    }
    gate->now = gate->now.load() + timing.first_answer_wait;  // the whole wait has passed since the press
    EXPECT_EQ(ask(), "fake answer from m");
    press.join();
    set_system_proxies_for_testing({});
    // The look-up still runs, and is counted where the quit path looks.
    EXPECT_EQ(detached_jobs_running(), 1);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        EXPECT_EQ(gate->waits, 1) << "the question waited for detection again";
        gate->open = true;
        gate->changed.notify_all();
    }
    EXPECT_TRUE(wait_for([] { return detached_jobs_running() == 0; }));
}

// The start-up warm-up, on its own thread: the search for the first
// provider's proxy (reading the system's settings can take most of a
// second), then the scaler of the monitor's captures, left ready.
TEST_F(ConnectionCache, TheWarmUpLooksForTheProxyOffTheCallersThreadAndLeavesTheScalerReady) {
    Config cfg = DEFAULT_CONFIG;
    for (Config& p : cfg["providers"]) p["base_url"] = server.url("/" + p["id"].get<std::string>() + "/v1");
    for (auto& slot : cfg["keys"].items()) slot.value() = "";
    cfg["keys"]["dashscope"] = "key-dashscope-0123456789";
    cfg["active_provider"] = "zhipu";
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::string>> prepared;
    set_proxy_preparation_for_testing([&](const std::string& url) {
        std::lock_guard<std::mutex> lock(mutex);
        prepared.emplace_back(std::this_thread::get_id(), url);
    });
    const CaptureShape shape{2880, 1620, 45};
    start_warm_up([shape] { return shape; }, cfg);
    EXPECT_TRUE(wait_for([] { return detached_jobs_running() == 0; }));
    set_proxy_preparation_for_testing({});
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(prepared.size(), 1u);
        EXPECT_NE(prepared[0].first, std::this_thread::get_id()) << "on the caller's thread";
        EXPECT_EQ(prepared[0].second, server.url("/qwen/v1/chat/completions"));
    }
    const int made = scalers_made_for_testing();
    const std::vector<std::uint8_t> rows(static_cast<std::size_t>(shape.width) * 4 * shape.height);
    CaptureReducer reducer(shape.width, shape.height);
    for (int first = 0; first < shape.height; first += shape.band_rows)
        reducer.add_rows(rows.data() + static_cast<std::size_t>(first) * shape.width * 4, first, shape.band_rows,
                         shape.width * 4);
    reducer.finish();
    EXPECT_EQ(scalers_made_for_testing(), made) << "the first capture found no scaler ready";
}

// The provider a question would ask first: the active one when it has a
// key, else the next of the fallback order that has one; in two steps the
// first text extractor with a key.
TEST_F(ConnectionCache, StartPreconnectGoesToTheFirstProviderWithAKey) {
    struct Row {
        const char* what;
        const char* active;
        const char* mode;
        std::vector<const char*> slots_with_keys;
        const char* expected;  // provider id; "" for nobody
    };
    const Row rows[] = {
        {"no key at all", "zhipu", "direct", {}, ""},
        {"the active provider has a key", "deepseek", "direct", {"zhipu", "deepseek", "dashscope"}, "deepseek"},
        {"the active one has none, the next that has one", "zhipu", "direct", {"dashscope", "kimi"}, "qwen"},
        {"only the last of the chain has one", "zhipu", "direct", {"kimi"}, "kimi"},
        {"only the last, the active one being later in the order", "doubao", "direct", {"kimi"}, "kimi"},
        {"two steps: the extractor has no key, the next one has", "zhipu", "two_step", {"dashscope", "zhipu"},
         "qwen"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Config cfg = DEFAULT_CONFIG;
        test::point_providers_at(cfg, server.url(), "/v1/");
        for (auto& slot : cfg["keys"].items()) slot.value() = "";
        for (const char* slot : r.slots_with_keys) cfg["keys"][slot] = std::string("key-") + slot + "-0123456789";
        cfg["active_provider"] = r.active;
        cfg["mode"] = r.mode;
        cfg["ocr_provider"] = "doubao";
        EXPECT_EQ(_first_base_url(cfg), *r.expected ? server.url("/" + std::string(r.expected) + "/v1/") : "");
    }

    Config cfg = DEFAULT_CONFIG;
    for (Config& p : cfg["providers"]) p["base_url"] = "http://127.0.0.1:" + std::to_string(test::closed_port());
    for (auto& slot : cfg["keys"].items()) slot.value() = "";
    start_preconnect(cfg);  // no key: nobody
    for (Config& p : cfg["providers"])
        if (p["id"] == "qwen") p["base_url"] = server.url("/qwen/v1/");
    cfg["keys"]["dashscope"] = "key-dashscope-0123456789";
    start_preconnect(cfg);
    EXPECT_TRUE(wait_for([&] { return server.connections().size() == 1; }));
    EXPECT_TRUE(server.requests().empty());
}

// A server with a certificate of its own test CA.
class HttpsCache : public ::testing::Test {
protected:
    HttpsCache() {
        env.set("no_proxy", "127.0.0.1,localhost");
        env.set("NO_PROXY", "127.0.0.1,localhost");
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "SSL_CERT_FILE",
                                 "SSL_CERT_DIR"})
            env.set(name, std::nullopt);
        server = std::make_unique<test::FakeProvider>(env.root() / "tls");
        env.set("CURL_CA_BUNDLE", server->ca_file().string());
    }
    std::string ask() { return _chat_once(server->url("/v1"), "sk-tls-key-0123", "m", kTextMessages); }

    test::TempEnv env;
    std::unique_ptr<test::FakeProvider> server;
};

TEST_F(HttpsCache, PreconnectHandshakesThenRequestsShareOneConnection) {
    preconnect(server->url("/v1/chat/completions"));
    ASSERT_EQ(server->connections().size(), 1u) << "the TLS handshake was made";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(), "fake answer from m");
    const std::vector<int> ids = connections_of_requests(*server);
    EXPECT_EQ(ids, std::vector<int>(3, ids.front()));
}

TEST_F(HttpsCache, PreconnectUnderAnotherCaChangesNothing) {
    const auto other = env.root() / "other-ca";
    test::FakeProvider::make_certs(other);
    env.set("CURL_CA_BUNDLE", (other / "ca.pem").string());
    preconnect(server->url("/v1/chat/completions"));
    try {
        ask();
        ADD_FAILURE() << "answered";
    } catch (const HttpClientError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server->requests().empty());
}

// Parsing a bundle of anchors costs tens of milliseconds: a client parses it
// at its first handshake and keeps it for the later ones, which therefore
// need the file no longer.
TEST_F(HttpsCache, AnchorsFromAFileAreParsedOnceForTheClientsLaterHandshakes) {
    const auto bundle = env.root() / "bundle.pem";
    std::filesystem::copy_file(server->ca_file(), bundle);
    env.set("CURL_CA_BUNDLE", bundle.string());
    server->set_idle_close(0.2);
    EXPECT_EQ(ask(), "fake answer from m");
    ASSERT_TRUE(wait_for([&] {
        const Json connections = server->connections();
        return std::any_of(connections.begin(), connections.end(),
                           [](const Json& c) { return c["closed"] == "idle"; });
    }));

    std::filesystem::remove(bundle);
    EXPECT_EQ(ask(), "fake answer from m");
    const std::vector<int> ids = connections_of_requests(*server);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]) << "the second request needed a handshake of its own";
}

class EncodeOnce : public test::FakeProviderTest {};

TEST_F(EncodeOnce, EveryProviderOfTheChainGetsTheFirstEncoding) {
    Config cfg = DEFAULT_CONFIG;
    test::point_providers_at(cfg, server.url());
    for (auto& slot : cfg["keys"].items()) slot.value() = "key-" + slot.key() + "-0123456789";
    cfg["active_provider"] = "zhipu";
    server.add_rules({{"path", "/zhipu/v1/chat/completions"}, {"status", 500}, {"body", "down"}});

    // The test keeps a writable alias of the capture and repaints it after
    // the first failure: a second encoding would show the new colour.
    auto image = std::make_shared<ScreenImage>(*test::flat_image(64, 48));
    const ImageList images{image};
    const std::string answer_text = answer(cfg, images, [&](const std::string& progress) {
        if (progress == "该模型失败，自动降级中…") std::fill(image->pixels.begin(), image->pixels.end(), 0x10);
    });
    EXPECT_EQ(answer_text, "fake answer from qwen3.8-max");
    ASSERT_EQ(server.requests().size(), 2u);
    auto url_of = [&](std::size_t i) {
        return request_body(i)["messages"][0]["content"][1]["image_url"]["url"].get<std::string>();
    };
    EXPECT_EQ(url_of(0), url_of(1));
}

}  // namespace
}  // namespace kelvane
