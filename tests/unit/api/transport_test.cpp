// The HTTPS client under the exchange: time limits, broken connections,
// certificate checks.
#include "api/errors.h"
#include "api/exchange.h"
#include "api/http.h"
#include "api_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;

const Config kTextMessages = Config::parse(R"([{"role":"user","content":"hi"}])");

class Transport : public test::FakeProviderTest {
protected:
    std::string ask(const std::string& base_url) {
        return _chat_once(base_url, "sk-transport-key", "m", kTextMessages);
    }
    // The transport error for base_url (fails the test when there is none).
    std::string client_error(const std::string& base_url) {
        try {
            const std::string answer = ask(base_url);
            ADD_FAILURE() << "answered: " << answer;
        } catch (const HttpClientError& e) {
            EXPECT_EQ(std::string(e.what()).find("sk-transport-key"), std::string::npos);
            return e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a transport error: " << e.what();
        }
        return "";
    }
};

TEST_F(Transport, StalledServerHitsTheWaitLimit) {
    set_timeout_for_testing(2);
    server.add_rules({{"action", "stall"}});
    const auto start = Clock::now();
    const std::string text = client_error(server.url());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_NE(text.find("Timeout was reached"), std::string::npos) << text;
    // libcurl averages the speed over a few seconds, so the upload itself
    // keeps it above the limit a little longer.
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 15.0);
}

TEST_F(Transport, SlowButSteadyRepliesAreNotCutOff) {
    // Each wait is short, the whole exchange longer than the limit.
    set_timeout_for_testing(2);
    server.add_rules({{"body", R"({"choices":[{"message":{"content":"slow answer"}}]})"},
                      {"byte_interval", 0.05},
                      {"times", 1}});
    const auto start = Clock::now();
    EXPECT_EQ(ask(server.url()), "slow answer");
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);

    server.add_rules({{"answer", "late"}, {"delay", 1.0}, {"times", 1}});
    EXPECT_EQ(ask(server.url()), "late");
}

TEST_F(Transport, BrokenConnectionsGiveTheClientsOwnTexts) {
    struct Row {
        const char* action;
        const char* expected;  // part of libcurl's text
    };
    const Row rows[] = {
        {"reset", "Recv failure"},
        {"close", "Empty reply from server"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.action);
        server.add_rules({{"action", r.action}, {"times", 1}});
        const std::string text = client_error(server.url());
        EXPECT_NE(text.find(r.expected), std::string::npos) << text;
    }
    const std::string refused = client_error("http://127.0.0.1:" + std::to_string(test::closed_port()));
    EXPECT_NE(refused.find("Couldn't connect to server"), std::string::npos) << refused;
}

TEST_F(Transport, OnlyHttpAndHttpsAreSpoken) {
    // A base URL naming a local file must not read that file.
    test::write_file(env.root() / "chat" / "completions", "secret file content");
    const std::string text = client_error("file://" + env.root().string());
    EXPECT_NE(text.find("Unsupported protocol"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);

    EXPECT_FALSE(client_error("not a url").empty());
}

// A server with a certificate of its own test CA.
class Https : public ::testing::Test {
protected:
    Https() {
        env.set("no_proxy", "127.0.0.1,localhost");
        env.set("NO_PROXY", "127.0.0.1,localhost");
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, std::nullopt);
        for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) env.set(name, std::nullopt);
        server = std::make_unique<test::FakeProvider>(env.root() / "tls");
    }
    std::string ask() { return _chat_once(server->url("/v1"), "sk-tls-key", "m", kTextMessages); }
    std::string error() { return test::error_of<HttpClientError>([this] { return ask(); }); }

    test::TempEnv env;
    std::unique_ptr<test::FakeProvider> server;
};

TEST_F(Https, TestCaNamedByEitherVariableIsTrusted) {
    env.set("CURL_CA_BUNDLE", server->ca_file().string());
    EXPECT_EQ(ask(), "fake answer from m");

    env.set("CURL_CA_BUNDLE", std::nullopt);
    env.set("SSL_CERT_FILE", server->ca_file().string());
    EXPECT_EQ(ask(), "fake answer from m");
    EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(Https, CertificateOfAnotherCaIsRefused) {
    const auto other = env.root() / "other-ca";
    test::FakeProvider::make_certs(other);
    env.set("CURL_CA_BUNDLE", (other / "ca.pem").string());
    const std::string text = error();
    EXPECT_NE(text.find("SSL"), std::string::npos) << text;
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;

    // Without the test CA the system's trust store does not know it either.
    env.set("CURL_CA_BUNDLE", std::nullopt);
    EXPECT_NE(error().find("certificate"), std::string::npos);
    EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace kelvane
