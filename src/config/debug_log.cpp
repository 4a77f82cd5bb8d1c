#include "config/debug_log.h"

#include "config/config.h"
#include "config/file_io.h"

#include <QTime>

#include <mutex>

#include "platform/platform.h"

namespace kelvane {

std::string format_log_line(const std::string& time_hhmmss, const std::string& msg) {
    std::string line = "[" + time_hhmmss + "] ";
    line.reserve(line.size() + msg.size() + 2);
    for (size_t i = 0; i < msg.size(); ++i) {
        char c = msg[i];
        if (c == '\r') {
            if (i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
            line += "\r\n";
        } else if (c == '\n') {
            line += "\r\n";
        } else {
            line += c;
        }
    }
    line += "\r\n";
    return line;
}

void append_log_line(const std::string& msg) {
    // This process's threads write their lines one at a time: an append
    // is not one step between handles everywhere (under Wine it is a look
    // at the end and then a write there, and two lines may land on one spot).
    static std::mutex one_at_a_time;
    try {
        std::string time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
        const std::lock_guard<std::mutex> lock(one_at_a_time);
        platform::append_to_file(detail::join_path(data_dir(), "debug.log"), format_log_line(time, msg));
    } catch (...) {
        // The log must never disturb the caller.
    }
}

}  // namespace kelvane
