// Paths between the system's form and Qt's, and whole-file reading, for
// the modules that keep files.
#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <string>

namespace kelvane::detail {

// Paths are std::string: UTF-8 on Windows; on POSIX the file system's own
// bytes (UTF-8 in practice). These convert to and from Qt's form without
// loss.
QString to_qt_path(const std::string& path);
std::string from_qt_path(const QString& path);

// dir joined with name by the platform's separator.
std::string join_path(const std::string& dir, const std::string& name);

// True when anything (file, folder, ...) exists at path.
bool path_exists(const std::string& path);

// The whole content of the file; std::nullopt when it cannot be opened or
// read, or when it is longer than max_bytes.
std::optional<std::string> read_whole_file(const std::string& path, std::size_t max_bytes);

}  // namespace kelvane::detail
