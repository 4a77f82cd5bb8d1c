// Internal to the config module: whole-file reading and the one-step file
// replacement, with UTF-8 paths on every platform.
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

// Replaces the file at path by `bytes` in one step: a temporary file in the
// same folder (created with mode 0600 on POSIX), flushed to disk, then renamed
// over path. False on any failure; the temporary file is then removed and
// the old file is left as it was. On POSIX the temporary's name carries the
// process id, and temporaries left by processes that no longer exist (a save
// killed before its rename) are removed first. Never throws.
bool replace_file(const std::string& path, const std::string& bytes);

}  // namespace kelvane::detail
