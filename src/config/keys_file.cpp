#include "config/keys_file.h"

#include "base/data_folders.h"
#include "base/file_io.h"
#include "base/text.h"
#include "config/providers.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>

namespace kelvane {

namespace {

constexpr std::size_t kMaxKeyFileBytes = 16u * 1024 * 1024;

bool is_line_break(char32_t c) {
    switch (c) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

Config empty_keys() {
    Config keys = Config::object();
    for (std::string_view slot : KEY_SLOTS) keys[std::string(slot)] = "";
    return keys;
}

}  // namespace

namespace detail {

// Plain GBK with undecodable bytes dropped. Qt's codec alone would change
// results: it maps the lone byte 0x80 to the euro sign, maps the user-defined
// and unassigned areas to private-use characters (U+E000-U+F8FF), and turns
// a bad pair into U+FFFD or NUL, possibly swallowing the trail byte. So the
// byte structure is checked here and Qt only decodes well-formed pairs: the
// lone bytes 0x80 and 0xFF are dropped, and a pair that does not decode to a
// GBK character loses only its lead byte, the next byte being read afresh
// (so "\x81\n" keeps its line break and a key next to a stray byte survives).
bool decode_gbk_ignore(std::string_view bytes, std::string& utf8) {
    QTextCodec* codec = QTextCodec::codecForName("GBK");
    if (!codec) return false;
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char32_t>(lead);
            ++i;
            continue;
        }
        if (lead == 0x80 || lead == 0xFF || i + 1 >= bytes.size()) {
            ++i;  // never decodes
            continue;
        }
        const auto trail = static_cast<unsigned char>(bytes[i + 1]);
        if (trail < 0x40 || trail == 0x7F || trail == 0xFF) {
            ++i;  // drop the lead byte only
            continue;
        }
        QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
        const QString s = codec->toUnicode(bytes.data() + i, 2, &state);
        const char32_t c = s.size() == 1 ? s.at(0).unicode() : 0;
        if (state.invalidChars != 0 || c == 0 || c == 0xFFFD || (c >= 0xE000 && c <= 0xF8FF) ||
            (c >= 0xD800 && c <= 0xDFFF)) {
            ++i;
            continue;
        }
        out += c;
        i += 2;
    }
    utf8 = to_utf8(out);
    return true;
}

bool decode_utf16_with_mark(std::string_view bytes, std::string& utf8) {
    const char* codec_name = nullptr;
    if (bytes.substr(0, 2) == "\xFF\xFE")
        codec_name = "UTF-16LE";
    else if (bytes.substr(0, 2) == "\xFE\xFF")
        codec_name = "UTF-16BE";
    QTextCodec* codec = codec_name ? QTextCodec::codecForName(codec_name) : nullptr;
    if (!codec) return false;
    bytes.remove_prefix(2);
    // An odd last byte is no character and is dropped.
    QString text = codec->toUnicode(bytes.data(), static_cast<int>(bytes.size() & ~std::size_t(1)));
    // A lone surrogate becomes U+FFFD, which makes its line no key (the
    // conversion to UTF-8 would make it a plain "?").
    for (int i = 0; i < text.size(); ++i) {
        if (QChar::isHighSurrogate(text.at(i).unicode()) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode()))
            ++i;
        else if (QChar::isSurrogate(text.at(i).unicode()))
            text[i] = QChar(QChar::ReplacementCharacter);
    }
    const QByteArray out = text.toUtf8();
    utf8.assign(out.constData(), static_cast<std::size_t>(out.size()));
    return true;
}

std::vector<std::string> split_lines(std::string_view utf8) {
    const std::u32string text = to_code_points(utf8);
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_line_break(text[i])) {
            ++i;
            continue;
        }
        lines.push_back(to_utf8(std::u32string_view(text).substr(start, i - start)));
        if (text[i] == 0x0D && i + 1 < text.size() && text[i + 1] == 0x0A) ++i;
        ++i;
        start = i;
    }
    if (start < text.size()) lines.push_back(to_utf8(std::u32string_view(text).substr(start)));
    return lines;
}

}  // namespace detail

std::string keys_txt_path() { return detail::join_path(app_dir(), "keys.txt"); }

std::string _clean_line(std::string_view line) {
    std::string key = trim_unicode(line);
    for (char ch : key) {
        const auto b = static_cast<unsigned char>(ch);
        if (b > 127 || b == 0x20) return {};
    }
    return key;
}

Config _keys_from_file_bytes(std::string_view bytes) {
    Config keys = empty_keys();
    try {
        std::string text;
        std::string_view utf8 = bytes;
        if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
        if (detail::decode_utf16_with_mark(bytes, text)) {
            // Notepad's "Unicode" and "Unicode big endian"
        } else if (is_valid_utf8(utf8)) {
            text.assign(utf8);
        } else if (!detail::decode_gbk_ignore(bytes, text)) {
            return keys;
        }

        const std::vector<std::string> lines = detail::split_lines(text);
        for (std::size_t i = 0; i < KEY_SLOTS.size() && i < lines.size(); ++i)
            keys[std::string(KEY_SLOTS[i])] = _clean_line(lines[i]);
        return keys;
    } catch (...) {
        return empty_keys();
    }
}

Config read_keys_txt() {
    try {
        const std::string path = keys_txt_path();
        if (!detail::path_exists(path)) return empty_keys();
        const std::optional<std::string> bytes = detail::read_whole_file(path, kMaxKeyFileBytes);
        if (!bytes) return empty_keys();  // the second reading could not succeed either
        return _keys_from_file_bytes(*bytes);
    } catch (...) {
        return empty_keys();
    }
}

}  // namespace kelvane
