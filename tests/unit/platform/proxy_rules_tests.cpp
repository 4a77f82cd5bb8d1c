// Windows' proxy lists and bypass lists in libcurl's terms.
#include "platform/proxy_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ListCase {
    const char* list;
    const char* scheme;
    const char* proxies;  // best first, separated by blanks
};

std::string joined(const std::vector<std::string>& proxies) {
    std::string text;
    for (const std::string& p : proxies) text += (text.empty() ? "" : " ") + p;
    return text;
}

TEST(ProxiesFromList, TheEntriesForTheSchemeInTheirOrder) {
    const ListCase cases[] = {
        {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
        {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
        {"http://proxy.corp:8080", "https", "http://proxy.corp:8080"},
        {"http=a:80;https=b:8443", "https", "http://b:8443"},
        {"http=a:80;https=b:8443", "http", "http://a:80"},
        {"HTTPS=b:8443", "https", "http://b:8443"},
        {"http=a:80", "https", ""},  // no entry for https: direct, as Windows does
        {"http=a:80;socks=s:1080", "https", "socks4://s:1080"},
        {"https=b:1;socks=s:1080", "https", "http://b:1"},
        {"a:80;b:80", "https", "http://a:80 http://b:80"},  // alternatives, in order
        {"a:80 b:81;c:82", "http", "http://a:80 http://b:81 http://c:82"},
        {"https=a:1;https=b:2;c:3", "https", "http://a:1 http://b:2"},
        {"  a:80 ", "https", "http://a:80"},
        {"https=;a:80", "https", "http://a:80"},
        {"", "https", ""},
        {";;", "https", ""},
    };
    for (const ListCase& c : cases)
        EXPECT_EQ(joined(platform::proxies_from_list(c.list, c.scheme)), c.proxies) << c.list << " for " << c.scheme;
}

struct BypassCase {
    const char* list;
    const char* host;
    bool bypassed;
};

TEST(BypassesProxy, PatternsLocalNamesAndLoopback) {
    const BypassCase cases[] = {
        {"", "api.example.com", false},
        {"*.corp", "git.corp", true},
        {"*.corp", "corp", false},
        {"*.CORP", "git.corp", true},
        {"10.*", "10.1.2.3", true},
        {"10.*", "110.1.2.3", false},
        {"api.example.com", "api.example.com", true},
        {"http://api.example.com", "api.example.com", true},
        {"a.b;*.example.com", "api.example.com", true},
        {"*example*", "api.example.com", true},
        {"<local>", "intranet", true},
        {"<local>", "api.example.com", false},
        {"<local>", "::1", true},  // loopback, not the <local> rule
        {"", "localhost", true},
        {"", "127.0.0.1", true},
        {"", "::1", true},
        {"<-loopback>", "127.0.0.1", false},
        {"<-loopback>", "localhost", false},
        {"<-loopback>;127.*", "127.0.0.1", true},
    };
    for (const BypassCase& c : cases)
        EXPECT_EQ(platform::bypasses_proxy(c.list, c.host), c.bypassed) << "'" << c.list << "' for " << c.host;
}

TEST(SchemeAndHost, OfTheUrlsTheProgramSends) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
    };
    const Case cases[] = {
        {"https://api.example.com/v1/chat/completions", "https", "api.example.com"},
        {"HTTP://Host:8080/x?y", "http", "Host"},
        {"https://[::1]:8443/v1", "https", "::1"},
        {"https://user:pw@host.example/x", "https", "host.example"},
        {"no scheme", "", ""},
    };
    for (const Case& c : cases) {
        const platform::UrlParts parts = platform::scheme_and_host(c.url);
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
    }
}

}  // namespace
