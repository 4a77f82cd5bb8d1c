// The user's proxy settings for the local network, as Windows' proxy
// settings page and "Internet Options" keep them (read through WinINet,
// whose header cannot meet WinHTTP's in one file).
#pragma once

#include "platform/proxy_resolver.h"

namespace platform {

// False when the settings cannot be read.
bool read_user_proxy_settings(UserProxySettings& settings);

}  // namespace platform
