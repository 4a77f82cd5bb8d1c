// Names and passwords written into URLs ("scheme://name:password@host"),
// kept out of the texts that leave the HTTP client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// `text` without the user information of any URL in it: that of each of
// `known_urls` wherever the URL appears as written (libcurl quotes a proxy
// it cannot use whole, whatever characters its password holds), and that
// of any other "scheme://...@" up to the last "@" before a blank or a
// quote. Every other character stays.
std::string without_user_info(std::string_view text, const std::vector<std::string>& known_urls);

}  // namespace kelvane
