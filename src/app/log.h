// The debug log: debug.log in the data folder, only ever appended to.
#pragma once

#include <string>

namespace kelvane {

// Appends "[HH:MM:SS] msg" + CR LF in one write. Never fails, never throws;
// safe to call from any thread (each line is one append).
void log(const std::string& msg);

// The line as log() writes it: every line break inside `msg` becomes CR LF.
std::string format_log_line(const std::string& time_hhmmss, const std::string& msg);

}  // namespace kelvane
