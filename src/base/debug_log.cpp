#include "base/debug_log.h"

#include "base/data_folders.h"
#include "base/file_io.h"

#include <QTime>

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
    try {
        std::string time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
        platform::append_to_file(detail::join_path(data_dir(), "debug.log"), format_log_line(time, msg));
    } catch (...) {
        // The log must never disturb the caller.
    }
}

}  // namespace kelvane
