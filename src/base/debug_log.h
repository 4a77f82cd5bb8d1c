// The debug log: debug.log in the data folder, only ever appended to. Lives
// beside data_dir() so that every module may write to it.
#pragma once

#include <string>

namespace kelvane {

// Appends "[HH:MM:SS] msg" + CR LF (local time) to debug.log in data_dir(),
// in one write. Never fails, never throws; safe to call from any thread
// (each line is one append, so lines of different threads never interleave).
void append_log_line(const std::string& msg);

// The line as append_log_line() writes it: every line break inside `msg`
// becomes CR LF.
std::string format_log_line(const std::string& time_hhmmss, const std::string& msg);

}  // namespace kelvane
