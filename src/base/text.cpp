#include "base/text.h"

namespace kelvane {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point that starts at utf8[pos]. Returns the number of
// bytes it takes (>= 1); an invalid byte gives U+FFFD and length 1.
std::size_t decode_at(std::string_view utf8, std::size_t pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        out = kReplacement;  // continuation byte, C0, C1, F5..FF
        return 1;
    }
    if (utf8.size() - pos < len) {
        out = kReplacement;
        return 1;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            out = kReplacement;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out = kReplacement;
        return 1;
    }
    out = cp;
    return len;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool is_unicode_space(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c >= 0x1C && c <= 0x20) return true;
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_valid_utf8(std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp;
        const std::size_t len = decode_at(utf8, pos, cp);
        // A genuine U+FFFD is three bytes long; length 1 with U+FFFD is an error.
        if (cp == kReplacement && len == 1) return false;
        pos += len;
    }
    return true;
}

std::u32string to_code_points(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp;
        pos += decode_at(utf8, pos, cp);
        out += cp;
    }
    return out;
}

std::string to_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t cp : code_points) append_utf8(out, cp);
    return out;
}

std::size_t count_code_points(std::string_view utf8) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp;
        pos += decode_at(utf8, pos, cp);
        ++count;
    }
    return count;
}

std::string cut_code_points(std::string_view utf8, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < utf8.size(); ++i) {
        char32_t cp;
        pos += decode_at(utf8, pos, cp);
    }
    return std::string(utf8.substr(0, pos));
}

std::u32string_view trim_code_points(std::u32string_view code_points) {
    std::size_t begin = 0, end = code_points.size();
    while (begin < end && is_unicode_space(code_points[begin])) ++begin;
    while (end > begin && is_unicode_space(code_points[end - 1])) --end;
    return code_points.substr(begin, end - begin);
}

std::string trim_unicode(std::string_view utf8) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last non-space unit
    bool seen = false;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp;
        const std::size_t len = decode_at(utf8, pos, cp);
        if (!is_unicode_space(cp)) {
            if (!seen) begin = pos;
            seen = true;
            end = pos + len;
        }
        pos += len;
    }
    if (!seen) return {};
    return std::string(utf8.substr(begin, end - begin));
}

}  // namespace kelvane
