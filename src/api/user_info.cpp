#include "api/user_info.h"

#include <cctype>
#include <cstddef>

namespace kelvane {

namespace {

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool ends_a_url(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"' || c == '`' || c == '<' ||
           c == '>';
}

// Where the user information of `url` as written starts: after "://", or
// at the start for a proxy given without a scheme; it ends at the last "@".
std::size_t user_info_start(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    return scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
}

void remove_known(std::string& text, const std::string& url) {
    const std::size_t at = url.rfind('@');
    if (at == std::string::npos) return;
    const std::size_t start = user_info_start(url);
    if (at < start) return;
    const std::string bare = url.substr(0, start) + url.substr(at + 1);
    for (std::size_t pos = text.find(url); pos != std::string::npos; pos = text.find(url, pos + bare.size()))
        text.replace(pos, url.size(), bare);
}

void remove_any(std::string& text) {
    for (std::size_t mark = text.find("://"); mark != std::string::npos; mark = text.find("://", mark + 1)) {
        if (mark == 0 || !is_scheme_char(text[mark - 1])) continue;
        const std::size_t start = mark + 3;
        std::size_t end = start;
        while (end < text.size() && !ends_a_url(text[end])) ++end;
        const std::size_t at = text.rfind('@', end == start ? start : end - 1);
        if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
    }
}

}  // namespace

std::string without_user_info(std::string_view text, const std::vector<std::string>& known_urls) {
    std::string out(text);
    for (const std::string& url : known_urls) remove_known(out, url);
    remove_any(out);
    return out;
}

}  // namespace kelvane
