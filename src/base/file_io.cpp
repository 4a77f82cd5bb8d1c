#include "base/file_io.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "platform/platform.h"

namespace kelvane::detail {

QString to_qt_path(const std::string& path) {
    if (platform::file_names_are_utf8()) return QString::fromUtf8(path.data(), static_cast<int>(path.size()));
    // The exact inverse of the byte form Qt itself uses for file names, so
    // a path goes through Qt unchanged whatever the locale.
    return QFile::decodeName(QByteArray(path.data(), static_cast<int>(path.size())));
}

std::string from_qt_path(const QString& path) {
    if (platform::file_names_are_utf8()) return QDir::toNativeSeparators(path).toStdString();
    return QFile::encodeName(path).toStdString();
}

std::string join_path(const std::string& dir, const std::string& name) {
    const char sep = platform::path_separator();
    if (dir.empty()) return name;
    // A forward slash ends a folder name on every system.
    const bool has_sep = dir.back() == sep || dir.back() == '/';
    return has_sep ? dir + name : dir + sep + name;
}

bool path_exists(const std::string& path) {
    return !path.empty() && QFileInfo::exists(to_qt_path(path));
}

std::optional<std::string> read_whole_file(const std::string& path, std::size_t max_bytes) {
    platform::FileRead file = platform::read_file(path, max_bytes);
    if (file.result != platform::ReadResult::read) return std::nullopt;
    return std::move(file.bytes);
}

}  // namespace kelvane::detail
