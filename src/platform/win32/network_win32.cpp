#include "platform/platform.h"
#include "platform/proxy_resolver.h"
#include "platform/proxy_rules.h"
#include "platform/win32/proxy_settings.h"
#include "platform/win32/wide.h"

#include <windows.h>
#include <winhttp.h>

namespace platform {

namespace {

// WinHTTP's answers are freed with GlobalFree.
std::string take(LPWSTR text) {
    if (!text) return {};
    std::string copy = narrow(text);
    GlobalFree(text);
    return copy;
}

// One session for the whole run: WinHTTP keeps what it found (the script,
// the result of detection) with the session, so a session per look-up
// would pay for detection every time. Never closed.
HINTERNET proxy_session() {
    static const HINTERNET session = [] {
        HINTERNET s =
            WinHttpOpen(L"Kelvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        // Fetching a script from a server that does not answer ends in time;
        // the question itself waits far less (ProxyResolver::Timing).
        if (s) WinHttpSetTimeouts(s, 5000, 5000, 5000, 5000);
        return s;
    }();
    return session;
}

// What an auto-configuration (a script at a URL, or one found on the
// network) gives for the URL; std::nullopt when there is none to be had.
AutoProxyAnswer auto_configured(const UserProxySettings& user, const std::string& url) {
    const HINTERNET session = proxy_session();
    if (!session) return std::nullopt;
    const std::wstring wide_url = widen(url);
    const std::wstring script_url = widen(user.script_url);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!script_url.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script_url.c_str();
    }
    if (user.auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // Without the user's sign-in first: asking with it turns off the
    // system's cache of auto-proxy results. Only a script server that
    // wants the sign-in gets it.
    options.fAutoLogonIfChallenged = FALSE;
    WINHTTP_PROXY_INFO info{};
    BOOL found = WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info);
    if (!found && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        found = WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info);
    }
    if (!found) return std::nullopt;
    const std::string proxy = take(info.lpszProxy);
    take(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::vector<std::string>();
    return proxies_from_list(proxy, scheme_and_host(url).scheme);
}

// Never destroyed: a look-up may still run when the program exits.
ProxyResolver& resolver() {
    static ProxyResolver* r = new ProxyResolver(auto_configured, [] { return ProxyResolver::Clock::now(); }, {});
    return *r;
}

// libcurl reads the variable for the URL's scheme and all_proxy (names
// are case-blind here); where one is set, the choice is libcurl's.
bool environment_names_a_proxy(const std::string& url) {
    const std::string scheme = scheme_and_host(url).scheme;
    if (!environment_variable(L"all_proxy").empty()) return true;
    return (scheme == "https" || scheme == "http") && !environment_variable(widen(scheme + "_proxy").c_str()).empty();
}

}  // namespace

std::optional<std::vector<std::string>> system_proxies_for(const std::string& url) {
    try {
        if (environment_names_a_proxy(url)) return std::nullopt;
        // Read for every request: a proxy client that quits switches its
        // proxy off, and the next question must go without it.
        UserProxySettings user;
        if (!read_user_proxy_settings(user)) return std::nullopt;
        return resolver().proxies_for(user, url);
    } catch (...) {
        return std::nullopt;
    }
}

void system_proxy_carried(const std::vector<std::string>& offered, const std::string& proxy) {
    resolver().carried(offered, proxy);
}

void prepare_system_proxy(const std::string& url) {
    try {
        if (environment_names_a_proxy(url)) return;
        UserProxySettings user;
        if (read_user_proxy_settings(user)) resolver().prepare(user, url);
    } catch (...) {
        // The question looks it up itself.
    }
}

}  // namespace platform
