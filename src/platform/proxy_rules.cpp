#include "platform/proxy_rules.h"

#include <cctype>
#include <vector>

namespace platform {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Entries separated by semicolons or white space, empty ones dropped.
std::vector<std::string_view> entries_of(std::string_view list) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ';' && !std::isspace(static_cast<unsigned char>(list[i]))) continue;
        if (i > start) entries.push_back(list.substr(start, i - start));
        start = i + 1;
    }
    return entries;
}

std::string_view without_scheme(std::string_view text) {
    const auto sep = text.find("://");
    return sep == std::string_view::npos ? text : text.substr(sep + 3);
}

// "*" matches any run of characters, everything else itself (no case).
bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() &&
                   std::tolower(static_cast<unsigned char>(pattern[p])) ==
                       std::tolower(static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool is_loopback(std::string_view host) {
    const std::string h = lower(host);
    return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

}  // namespace

std::vector<std::string> proxies_from_list(std::string_view list, std::string_view scheme) {
    std::vector<std::string> for_scheme, for_all, socks;
    for (std::string_view entry : entries_of(list)) {
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            for_all.push_back("http://" + std::string(without_scheme(entry)));
            continue;
        }
        const std::string name = lower(entry.substr(0, eq));
        const std::string_view address = entry.substr(eq + 1);
        if (address.empty()) continue;
        if (name == scheme) for_scheme.push_back("http://" + std::string(without_scheme(address)));
        if (name == "socks") socks.push_back("socks4://" + std::string(without_scheme(address)));
    }
    if (!for_scheme.empty()) return for_scheme;
    if (!for_all.empty()) return for_all;
    return socks;
}

bool bypasses_proxy(std::string_view bypass_list, std::string_view host) {
    bool loopback_exempt = true;
    bool listed = false;
    for (std::string_view entry : entries_of(bypass_list)) {
        if (entry == "<-loopback>") {
            loopback_exempt = false;
        } else if (entry == "<local>") {
            listed = listed || (!host.empty() && host.find('.') == std::string_view::npos &&
                                host.find(':') == std::string_view::npos);
        } else {
            listed = listed || wildcard_match(without_scheme(entry), host);
        }
    }
    return listed || (loopback_exempt && is_loopback(host));
}

UrlParts scheme_and_host(std::string_view url) {
    UrlParts parts;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return parts;
    parts.scheme = lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        parts.host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
        parts.host = std::string(rest.substr(0, rest.find(':')));
    }
    return parts;
}

}  // namespace platform
