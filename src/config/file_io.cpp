#include "config/file_io.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#ifdef _WIN32
#include <QSaveFile>
#else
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
#endif

namespace kelvane::detail {

QString to_qt_path(const std::string& path) {
#ifdef _WIN32
    return QString::fromUtf8(path.data(), static_cast<int>(path.size()));
#else
    // The exact inverse of the byte form Qt itself uses for file names, so
    // a path goes through Qt unchanged whatever the locale.
    return QFile::decodeName(QByteArray(path.data(), static_cast<int>(path.size())));
#endif
}

std::string from_qt_path(const QString& path) {
#ifdef _WIN32
    return QDir::toNativeSeparators(path).toStdString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

std::string join_path(const std::string& dir, const std::string& name) {
#ifdef _WIN32
    const char sep = '\\';
    const bool has_sep = !dir.empty() && (dir.back() == '\\' || dir.back() == '/');
#else
    const char sep = '/';
    const bool has_sep = !dir.empty() && dir.back() == '/';
#endif
    if (dir.empty()) return name;
    return has_sep ? dir + name : dir + sep + name;
}

bool path_exists(const std::string& path) {
    return !path.empty() && QFileInfo::exists(to_qt_path(path));
}

std::optional<std::string> read_whole_file(const std::string& path, std::size_t max_bytes) {
    try {
        QFile file(to_qt_path(path));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        std::string out;
        char buf[65536];
        for (;;) {
            const qint64 n = file.read(buf, sizeof buf);
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > max_bytes) return std::nullopt;
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

#ifdef _WIN32

// QSaveFile writes a temporary file beside the target and renames it over
// the target on commit (MoveFileEx with replace); without commit the
// temporary file is removed.
bool replace_file(const std::string& path, const std::string& bytes) {
    try {
        QSaveFile file(to_qt_path(path));
        if (!file.open(QIODevice::WriteOnly)) return false;
        const qint64 size = static_cast<qint64>(bytes.size());
        if (file.write(bytes.data(), size) != size || !file.flush()) {
            file.cancelWriting();
            return false;
        }
        return file.commit();
    } catch (...) {
        return false;
    }
}

#else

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

// A save killed between creating its temporary file and the rename leaves
// that file behind. The name carries the writer's process id: temporaries
// of processes that are gone are removed, so they never pile up, and a save
// still running in another process is left alone.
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

}  // namespace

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

#endif

}  // namespace kelvane::detail
