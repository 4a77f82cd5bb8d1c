// Decoding a response body for an error text.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// The charset parameter of a Content-Type header value ("" when none),
// unquoted and lower-cased.
std::string charset_of(std::string_view content_type);

// The body as UTF-8. No charset, "utf-8"/"utf8" or a charset that is not
// known: read as UTF-8, each invalid byte becoming U+FFFD. Any other charset
// (gbk, iso-8859-1, utf-16, shift_jis...) goes through its codec, which also
// turns undecodable bytes into U+FFFD.
std::string decode_body(std::string_view body, const std::string& charset);

}  // namespace kelvane
