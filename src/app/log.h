// The application's debug log lines; the log file itself is written by
// base/debug_log.h, which the other modules share.
#pragma once

#include "base/debug_log.h"

#include <string>

namespace kelvane {

// Appends "[HH:MM:SS] msg" + CR LF to debug.log. Never fails, never throws;
// safe to call from any thread.
inline void log(const std::string& msg) {
    append_log_line(msg);
}

}  // namespace kelvane
