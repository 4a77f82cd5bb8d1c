// The user's proxy settings for the local network, as Windows' proxy
// settings page and "Internet Options" keep them (read through WinINet,
// whose header cannot meet WinHTTP's in one file).
#pragma once

#include <string>

namespace platform {

struct UserProxySettings {
    bool auto_detect = false;
    std::wstring script_url;  // an auto-configuration script; "" when none
    std::string proxy;        // the static proxy list; "" when none is used
    std::string bypass;
};

// False when the settings cannot be read.
bool read_user_proxy_settings(UserProxySettings& settings);

}  // namespace platform
