// Where requests meet the environment: the proxy variables, a proxy that
// asks for a sign-in, the trust anchors' variables, and a strict server.
// Every other test clears these variables; here they are set on purpose.
#include "api/errors.h"
#include "api/exchange.h"
#include "api/http.h"
#include "api/strategies.h"
#include "api/user_info.h"
#include "config/config.h"
#include "api_test_support.h"
#include "fake_provider/connect_proxy_process.h"
#include "platform/proxy_rules.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <optional>
#include <string>

namespace kelvane {
namespace {

const Config kTextMessages = Config::parse(R"([{"role":"user","content":"hi"}])");

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",   "NO_PROXY"};

// An HTTPS provider of a test CA that libcurl is told to trust, and a
// recording CONNECT proxy; no proxy variable set until a test sets one.
class Environment : public ::testing::Test {
protected:
    Environment() {
        for (const char* name : kProxyVariables) env.set(name, std::nullopt);
        for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) env.set(name, std::nullopt);
        server = std::make_unique<test::FakeProvider>(env.root() / "tls");
        // Each question on a connection of its own, so each meets the
        // variables afresh (a kept connection would carry the next one).
        server->add_rules({{"answer", "fake answer from m"}, {"headers", {{"Connection", "close"}}}});
        env.set("CURL_CA_BUNDLE", server->ca_file().string());
    }

    std::string ask() { return _chat_once(server->url("/v1"), "sk-env-key", "m", kTextMessages); }
    // The transport error of a question (fails the test when it is answered).
    std::string error() { return test::error_of<HttpClientError>([this] { return ask(); }); }
    // CONNECT targets the proxy was asked for.
    static std::vector<std::string> targets(const test::ConnectProxy& proxy) {
        std::vector<std::string> all;
        for (const auto& r : proxy.requests()) all.push_back(r["target"].get<std::string>());
        return all;
    }
    // The value of a header of the i-th request the proxy received; "" when absent.
    static std::string header(const test::ConnectProxy& proxy, std::size_t i, const std::string& name) {
        const auto requests = proxy.requests();
        if (i >= requests.size()) return "";
        for (const auto& h : requests[i]["headers"])
            if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
        return "";
    }
    std::string provider_target() const { return "127.0.0.1:" + std::to_string(server->port()); }

    test::TempEnv env;
    std::unique_ptr<test::FakeProvider> server;
};

TEST_F(Environment, TheProxyVariablesAsLibcurlReadsThem) {
    test::ConnectProxy proxy(env.root() / "proxy");
    struct Case {
        std::vector<std::pair<const char*, std::string>> variables;
        bool through_proxy;
    };
    const std::string other_host = "http://127.0.0.2:9";  // would fail if it were used
    const Case cases[] = {
        {{{"https_proxy", proxy.url()}}, true},
        {{{"HTTPS_PROXY", proxy.url()}}, true},
        {{{"all_proxy", proxy.url()}}, true},
        {{{"https_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false},
        {{{"https_proxy", proxy.url()}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
        // The variable for plain HTTP is not the one for HTTPS.
        {{{"http_proxy", other_host}}, false},
        {{{"https_proxy", proxy.url()}, {"all_proxy", other_host}}, true},
    };
    std::size_t asked = 0;
    for (const Case& c : cases) {
        std::string label;
        for (const auto& [name, value] : c.variables) label += std::string(name) + "=" + value + " ";
        SCOPED_TRACE(label);
        for (const char* name : kProxyVariables) env.set(name, std::nullopt);
        for (const auto& [name, value] : c.variables) env.set(name, value);
        const std::size_t before = proxy.requests().size();
        EXPECT_EQ(ask(), "fake answer from m");
        EXPECT_EQ(server->requests().size(), ++asked);
        // The proxy records a request before it answers it, so the answer
        // above has settled whether it was asked.
        const auto all = targets(proxy);
        EXPECT_EQ(all.size() - before, c.through_proxy ? 1u : 0u);
        if (c.through_proxy && !all.empty()) {
            EXPECT_EQ(all.back(), provider_target());
        }
    }
}

TEST_F(Environment, CredentialsWrittenInTheProxyUrlSignIn) {
    test::ConnectProxy proxy(env.root() / "proxy", "basic:kelvane:p@ss word");
    env.set("https_proxy", "http://kelvane:p%40ss%20word@127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(ask(), "fake answer from m");
    const auto requests = proxy.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(header(proxy, requests.size() - 1, "Proxy-Authorization"), "Basic a2VsdmFuZTpwQHNzIHdvcmQ=");
}

TEST_F(Environment, AProxyThatWantsAWindowsSignInIsOfferedOne) {
    // The proxy never lets anyone through; what matters is that the client
    // answers its challenge with a sign-in of the NTLM kind, which without
    // a user name only the system's own (Windows' single sign-on) completes.
    test::ConnectProxy proxy(env.root() / "proxy", "ntlm");
    env.set("https_proxy", proxy.url());
    const std::string text = error();
    EXPECT_NE(text.find("407"), std::string::npos) << text;
    const auto requests = proxy.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(header(proxy, 0, "Proxy-Authorization"), "");  // nothing before it asks
    // An NTLM negotiate message: "NTLMSSP\0" and type 1, in Base64.
    EXPECT_EQ(header(proxy, 1, "Proxy-Authorization").rfind("NTLM TlRMTVNTUAABAAAA", 0), 0u)
        << header(proxy, 1, "Proxy-Authorization");
}

TEST_F(Environment, TheCurlVariableForTrustAnchorsGoesBeforeOpenSsls) {
    const auto other = env.root() / "other-ca";
    test::FakeProvider::make_certs(other);
    const std::string ours = server->ca_file().string();
    const std::string theirs = (other / "ca.pem").string();
    struct Case {
        const char* curl_ca_bundle;
        const char* ssl_cert_file;
        bool trusted;
    };
    const Case cases[] = {
        {"ours", "theirs", true},
        {"theirs", "ours", false},
        {nullptr, "ours", true},
        {nullptr, "theirs", false},
    };
    const auto path = [&](const char* which) -> std::optional<std::string> {
        if (!which) return std::nullopt;
        return std::string(which) == "ours" ? ours : theirs;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("CURL_CA_BUNDLE=") + (c.curl_ca_bundle ? c.curl_ca_bundle : "-") +
                     " SSL_CERT_FILE=" + c.ssl_cert_file);
        env.set("CURL_CA_BUNDLE", path(c.curl_ca_bundle));
        env.set("SSL_CERT_FILE", path(c.ssl_cert_file));
        if (c.trusted) {
            EXPECT_EQ(ask(), "fake answer from m");
        } else {
            const std::string text = error();
            EXPECT_NE(text.find("certificate"), std::string::npos) << text;
        }
    }
}

TEST_F(Environment, OfTheSystemsProxiesTheFirstThatCanBeReachedCarriesTheQuestion) {
    test::ConnectProxy proxy(env.root() / "proxy");
    const std::vector<std::string> offered = {"http://127.0.0.1:" + std::to_string(test::closed_port()), proxy.url()};
    set_system_proxies_for_testing([&](const std::string&) { return offered; });
    // Set for other programs: the system's settings decide, not it.
    env.set("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(ask(), "fake answer from m");
    set_system_proxies_for_testing({});
    EXPECT_EQ(targets(proxy), std::vector<std::string>{provider_target()});
}

// A proxy that never answers is passed over like one that refuses, after
// the connect limit of every proxy but the last, and nothing is sent twice.
TEST_F(Environment, AProxyThatNeverAnswersGivesWayToTheNext) {
    set_timeout_for_testing(2);
    test::SilentListener silent;
    test::ConnectProxy proxy(env.root() / "proxy");
    const std::string dropping = "http://127.0.0.1:" + std::to_string(silent.port());
    set_system_proxies_for_testing([&](const std::string&) { return std::vector<std::string>{dropping, proxy.url()}; });
    EXPECT_EQ(ask(), "fake answer from m");
    EXPECT_EQ(targets(proxy), std::vector<std::string>{provider_target()});
    EXPECT_EQ(server->requests().size(), 1u);

    // As the last of its list it is the question's answer: the time-out.
    set_system_proxies_for_testing([&](const std::string&) { return std::vector<std::string>{dropping}; });
    const std::string text = error();
    EXPECT_NE(text.find("Timeout was reached"), std::string::npos) << text;
    set_system_proxies_for_testing({});
    set_timeout_for_testing(0);
    EXPECT_EQ(server->requests().size(), 1u);
}

// Proxy URLs that libcurl cannot use and quotes whole in its error, each
// with a name and password in it, and the error as it must read.
struct MalformedProxy {
    const char* label;
    std::string proxy;
    std::string error;
};

std::vector<MalformedProxy> malformed_proxies() {
    const std::string closed = std::to_string(test::closed_port());
    const std::string syntax = "Couldn't resolve proxy name: Unsupported proxy syntax in ";
    return {
        {"port out of range", "http://alice:s3cret@127.0.0.1:99999", syntax + "'http://127.0.0.1:99999'"},
        {"mistyped scheme", "htps://alice:s3cret@127.0.0.1:" + closed,
         "Couldn't connect to server: Unsupported proxy scheme for 'htps://127.0.0.1:" + closed + "'"},
        {"bad escape in the password", "http://alice:s3cret%zz@127.0.0.1:99999",
         syntax + "'http://127.0.0.1:99999'"},
        {"no scheme", "alice:s3cret@127.0.0.1:99999", syntax + "'127.0.0.1:99999'"},
        {"blank in the password", "http://alice:s3cret x@127.0.0.1:99999", syntax + "'http://127.0.0.1:99999'"},
        {"quote and at in the password", "http://alice:s3cret'@x@127.0.0.1:99999",
         syntax + "'http://127.0.0.1:99999'"},
        {"slash in the password", "socks5h://alice:s3cret/x@[::1:99", syntax + "'socks5h://[::1:99'"},
    };
}

void expect_no_user_info(const std::string& text, const std::string& label) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << label << ": " << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << label << ": " << text;
}

TEST_F(Environment, NoNameOrPasswordOfAMalformedProxyUrlReachesAnError) {
    for (const MalformedProxy& c : malformed_proxies()) {
        for (const bool from_system : {false, true}) {
            const std::string label = std::string(c.label) + (from_system ? ", system settings" : ", variable");
            for (const char* name : kProxyVariables) env.set(name, std::nullopt);
            if (from_system)
                set_system_proxies_for_testing([&](const std::string&) { return std::vector<std::string>{c.proxy}; });
            else
                env.set("https_proxy", c.proxy);
            const std::string text = error();
            set_system_proxies_for_testing({});
            expect_no_user_info(text, label);
            EXPECT_EQ(text, c.error) << label;
        }
    }
}

// Windows' proxy settings name proxies without a scheme, and per scheme;
// what the rules make of them reaches libcurl as it is.
TEST_F(Environment, NoNameOrPasswordOfAMalformedProxyInWindowsSettingsReachesAnError) {
    const std::string syntax = "Couldn't resolve proxy name: Unsupported proxy syntax in ";
    const struct {
        const char* list;
        std::string error;  // of the last proxy tried
    } cases[] = {
        {"alice:s3cret@127.0.0.1:99999", syntax + "'http://127.0.0.1:99999'"},
        {"https=alice:s3cret@127.0.0.1:99999;http=other:1", syntax + "'http://127.0.0.1:99999'"},
        {"socks=alice:s3cret%zz@[::1:99", syntax + "'socks4://[::1:99'"},
        {"alice:s3cret@127.0.0.1:99999;bob:pa55@127.0.0.1:99998", syntax + "'http://127.0.0.1:99998'"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> proxies = platform::proxies_from_list(c.list, "https");
        set_system_proxies_for_testing([&](const std::string&) { return proxies; });
        const std::string text = error();
        set_system_proxies_for_testing({});
        expect_no_user_info(text, c.list);
        EXPECT_EQ(text, c.error) << c.list;
    }
}

TEST_F(Environment, NoNameOrPasswordOfAMalformedProxyUrlReachesAQuestionsFailure) {
    Config cfg = DEFAULT_CONFIG;
    for (Config& p : cfg["providers"]) p["base_url"] = server->url("/v1");
    for (auto& slot : cfg["keys"].items()) slot.value() = "";
    cfg["keys"]["zhipu"] = "key-zhipu-0123456789";
    cfg["active_provider"] = "zhipu";
    for (const MalformedProxy& c : malformed_proxies()) {
        env.set("https_proxy", c.proxy);
        const std::string text = test::error_of<ApiError>([&] { return answer(cfg, {test::flat_image(16, 16)}); });
        expect_no_user_info(text, c.label);
        EXPECT_NE(text.find(c.error.substr(c.error.find(": ") + 2)), std::string::npos) << c.label << ": " << text;
    }
}

TEST(UserInfo, RemovedFromEveryUrlAndNothingElse) {
    const struct {
        const char* text;
        std::vector<std::string> known;
        const char* expected;
    } cases[] = {
        {"Failed to connect to 127.0.0.1 port 80", {}, "Failed to connect to 127.0.0.1 port 80"},
        {"via https://a:b@h:1/p?q=1 then", {}, "via https://h:1/p?q=1 then"},
        {"'http://a:b@h' and 'socks5://c@d'", {}, "'http://h' and 'socks5://d'"},
        {"mail support@example.com", {}, "mail support@example.com"},
        {"in 'a:b@h:1'", {"a:b@h:1"}, "in 'h:1'"},
        {"in 'http://a:p w'\"@h:1' end", {"http://a:p w'\"@h:1"}, "in 'http://h:1' end"},
        {"://@ at the start", {}, "://@ at the start"},
        {"x://", {}, "x://"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_user_info(c.text, c.known), c.expected) << c.text;
}

class StrictServer : public test::FakeProviderTest {};

TEST_F(StrictServer, ALargeQuestionDoesNotWaitForAContinue) {
    // A server that never answers "Expect: 100-continue" would hold such a
    // question for a second: the client must not ask for it.
    server.stop_sending_continue();
    const std::string big(2 << 20, 'x');
    const Config messages = Config::array({Config{{"role", "user"}, {"content", big}}});
    EXPECT_EQ(_chat_once(server.url(), "sk-big", "m", messages), "fake answer from m");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GT(requests[0]["body"].get<std::string>().size(), big.size());
    for (const auto& h : requests[0]["headers"]) EXPECT_NE(h[0].get<std::string>(), "Expect") << h[1];
}

}  // namespace
}  // namespace kelvane
