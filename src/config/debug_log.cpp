#include "config/debug_log.h"

#include "config/config.h"

#include <QTime>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kelvane {

namespace {

// One append-mode write per line, so lines of different threads and
// processes never interleave.
void append_whole(const std::string& path, const std::string& bytes) {
#ifdef _WIN32
    int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
    HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
#endif
}

}  // namespace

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
        append_whole(data_dir() + "/debug.log", format_log_line(time, msg));
    } catch (...) {
        // The log must never disturb the caller.
    }
}

}  // namespace kelvane
