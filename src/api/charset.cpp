#include "api/charset.h"

#include "base/text.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>

#include <cctype>

namespace kelvane {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
    // media-type *( ";" name "=" value ), value a token or a quoted string
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const std::size_t end = rest.find(';');
        const std::string_view param = trim_ascii(rest.substr(0, end));
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && lower(trim_ascii(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ascii(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return lower(value);
        }
        pos = end == std::string_view::npos ? end : pos + 1 + end;
    }
    return "";
}

std::string decode_body(std::string_view body, const std::string& charset) {
    // Qt's codecs rather than iconv: the same code then serves the Windows
    // build, where the C library has no iconv.
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (QTextCodec* codec = QTextCodec::codecForName(QByteArray::fromStdString(charset))) {
            const QString text = codec->toUnicode(body.data(), static_cast<int>(body.size()));
            return text.toStdString();
        }
    }
    return to_utf8(to_code_points(body));
}

}  // namespace kelvane
