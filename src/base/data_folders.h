// The program's two folders: the executable's, where keys.txt lies, and the
// data folder, which holds config.json and debug.log.
#pragma once

#include <string>

namespace kelvane {

// The folder of the executable, absolute, UTF-8 (where keys.txt lies).
std::string app_dir();

// %APPDATA%\kelvane, or <home>/kelvane when APPDATA is unset or empty;
// created with its parents; the program folder when it cannot be created.
// Computed afresh on every call; safe on any thread. UTF-8, native separators.
std::string data_dir();

}  // namespace kelvane
