#include "platform/platform.h"
#include "platform/proxy_rules.h"
#include "platform/win32/proxy_settings.h"
#include "platform/win32/wide.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

namespace {

struct SessionCloser {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};

// WinHTTP's answers are freed with GlobalFree.
std::string take(LPWSTR text) {
    if (!text) return {};
    std::string copy = narrow(text);
    GlobalFree(text);
    return copy;
}

// What an auto-configuration (a script at a URL, or one found on the
// network) gives for the URL; std::nullopt when there is none to be had.
std::optional<std::string> auto_configured(const UserProxySettings& user, const std::wstring& url,
                                           const std::string& scheme) {
    std::unique_ptr<void, SessionCloser> session(
        WinHttpOpen(L"Kelvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return std::nullopt;
    // A script server that does not answer must not hold a question long.
    WinHttpSetTimeouts(session.get(), 5000, 5000, 5000, 5000);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!user.script_url.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = user.script_url.c_str();
    }
    if (user.auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) return std::nullopt;
    const std::string proxy = take(info.lpszProxy);
    take(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
    return proxy_from_list(proxy, scheme);
}

}  // namespace

TrustAnchors trust_anchors() {
    TrustAnchors anchors;
    // libcurl takes UTF-8 file names on Windows.
    anchors.bundle_file = narrow(environment_variable(L"KELVANE_TEST_CA_BUNDLE"));
    return anchors;
}

namespace {

std::optional<std::string> look_up_proxy(const std::string& url) {
    try {
        UserProxySettings user;
        if (!read_user_proxy_settings(user)) return std::nullopt;
        const UrlParts target = scheme_and_host(url);
        if (user.auto_detect || !user.script_url.empty()) {
            if (auto proxy = auto_configured(user, widen(url), target.scheme)) return proxy;
        }
        if (user.proxy.empty() || bypasses_proxy(user.bypass, target.host)) return std::string();
        return proxy_from_list(user.proxy, target.scheme);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Finding an auto-configuration on the network can take seconds when there
// is none; the answer for a host is kept for five minutes, so only the
// first question to it pays.
std::optional<std::string> system_proxy_for(const std::string& url) {
    // A proxy set for this process (names are case-blind here) is
    // libcurl's to apply, as everywhere.
    for (const wchar_t* name : {L"https_proxy", L"http_proxy", L"all_proxy"})
        if (!environment_variable(name).empty()) return std::nullopt;

    using Clock = std::chrono::steady_clock;
    struct Answer {
        Clock::time_point when;
        std::optional<std::string> proxy;
    };
    static std::mutex mutex;
    static std::map<std::string, Answer>* answers = new std::map<std::string, Answer>;
    const UrlParts target = scheme_and_host(url);
    const std::string key = target.scheme + "://" + target.host;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = answers->find(key);
        if (it != answers->end() && Clock::now() - it->second.when < std::chrono::minutes(5)) return it->second.proxy;
    }
    std::optional<std::string> proxy = look_up_proxy(url);
    std::lock_guard<std::mutex> lock(mutex);
    (*answers)[key] = Answer{Clock::now(), proxy};
    return proxy;
}

}  // namespace platform
