#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace platform {

namespace {

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temporary_prefix(const std::string& path) {
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
}

// The writer's process id in a temporary's name ("<prefix><pid>-XXXXXX"),
// or 0 when the name is not of that form.
pid_t writer_of(std::string_view name, const std::string& prefix) {
    if (name.substr(0, prefix.size()) != prefix) return 0;
    name.remove_prefix(prefix.size());
    long long pid = 0;
    std::size_t i = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        pid = pid * 10 + (name[i] - '0');
        if (pid > std::numeric_limits<pid_t>::max()) return 0;
    }
    if (i == 0 || i >= name.size() || name[i] != '-') return 0;
    return static_cast<pid_t>(pid);
}

void remove_stale_temporaries(const std::string& path) {
    const std::string prefix = temporary_prefix(path);
    DIR* dir = ::opendir(folder_of(path).c_str());
    if (!dir) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t writer = writer_of(entry->d_name, prefix);
        if (writer <= 0 || writer == self) continue;
        if (::kill(writer, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

char path_separator() {
    return '/';
}

bool file_names_are_utf8() {
    return false;
}

bool replace_file(const std::string& path, const std::string& bytes) {
    try {
        remove_stale_temporaries(path);
        // mkstemp creates the file exclusively with mode 0600; fchmod makes
        // sure of it whatever the C library did.
        std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX";
        const int fd = ::mkstemp(tmp.data());
        if (fd < 0) return false;
        bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
        ok = ok && write_all(fd, bytes);
        ok = ok && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok) {
            ::unlink(tmp.c_str());
            return false;
        }
        // Make the rename itself durable; a failure here changes nothing.
        const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    } catch (...) {
        return false;
    }
}

FileRead read_file(const std::string& path, std::size_t max_bytes) {
    FileRead out;
    // Non-blocking, so that a FIFO in the file's place cannot stall the
    // caller until someone writes into it; a plain file reads as usual.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        out.result = (errno == ENOENT || errno == ENOTDIR) ? ReadResult::missing : ReadResult::unreadable;
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return out;
    }
    try {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                out.result = ReadResult::read;
                break;
            }
            if (out.bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
                out.result = ReadResult::too_large;
                break;
            }
            out.bytes.append(buf, static_cast<std::size_t>(n));
        }
    } catch (...) {
        out.result = ReadResult::unreadable;  // no memory for the content
    }
    ::close(fd);
    if (out.result != ReadResult::read) out.bytes.clear();
    return out;
}

bool append_to_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write_all(fd, bytes);
    return (::close(fd) == 0) && ok;
}

std::string user_data_root() {
    // APPDATA as raw bytes: decoding could alter a name that is not UTF-8.
    if (std::string appdata = env("APPDATA"); !appdata.empty()) return appdata;
    // Relative values are invalid for XDG variables and are ignored.
    if (std::string config = env("XDG_CONFIG_HOME"); !config.empty() && config[0] == '/') return config;
    if (std::string home = env("HOME"); !home.empty()) return home + "/.config";
    return {};
}

std::string legacy_data_root() {
    // Earlier versions kept their folder in the home folder itself.
    if (!env("APPDATA").empty()) return {};
    return env("HOME");
}

}  // namespace platform
