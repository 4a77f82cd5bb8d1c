#include "platform/win32/proxy_settings.h"

#include "platform/win32/wide.h"

#include <windows.h>
#include <wininet.h>

namespace platform {

namespace {

// Text that WinINet hands out, freed with GlobalFree.
std::wstring take(LPWSTR text) {
    if (!text) return {};
    std::wstring copy(text);
    GlobalFree(text);
    return copy;
}

}  // namespace

bool read_user_proxy_settings(UserProxySettings& settings) {
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;  // the local network
    list.dwOptionCount = 4;
    list.pOptions = options;
    DWORD size = sizeof(list);
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return false;
    const DWORD flags = options[0].Value.dwValue;
    const std::wstring proxy = take(options[1].Value.pszValue);
    const std::wstring bypass = take(options[2].Value.pszValue);
    const std::wstring script = take(options[3].Value.pszValue);
    settings.auto_detect = (flags & PROXY_TYPE_AUTO_DETECT) != 0;
    settings.script_url = (flags & PROXY_TYPE_AUTO_PROXY_URL) ? narrow(script) : std::string();
    settings.proxy = (flags & PROXY_TYPE_PROXY) ? narrow(proxy) : std::string();
    settings.bypass = narrow(bypass);
    return true;
}

}  // namespace platform
