#include "platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// One instance per user and display: ":0" and ":0.1" name the same display.
std::string display_tag() {
    const char* env = std::getenv("DISPLAY");
    std::string display = env ? env : "";
    auto colon = display.rfind(':');
    if (colon != std::string::npos) {
        auto dot = display.find('.', colon);
        if (dot != std::string::npos) display.resize(dot);
    }
    std::string tag;
    for (unsigned char c : display) tag += std::isalnum(c) ? static_cast<char>(c) : '_';
    return tag;
}

std::string lock_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
    // Without a per-user runtime folder, use a private folder under /tmp that
    // must be ours; a folder planted by someone else is not trusted.
    std::string folder = "/tmp/kelvane-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
    return folder;
}

bool session_is_wayland_by_type() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type && std::string(type) == "wayland";
}

bool wayland_display_set() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

}  // namespace

void keep_toolkit_on_x11() {
    // Qt takes its Wayland plugin on such a session where it is installed
    // (and wherever QT_QPA_PLATFORM says so, as desktops often set for every
    // program); "xcb" alone, so that no fallback list ends on Wayland.
    if (session_is_wayland_by_type() || wayland_display_set()) setenv("QT_QPA_PLATFORM", "xcb", /*overwrite=*/1);
}

std::optional<std::string> session_limits_note() {
    const bool by_type = session_is_wayland_by_type();
    const bool by_display = wayland_display_set();
    if (!by_type && !by_display) return std::nullopt;
    // The variables' values are not copied into the log: a line break in
    // one would forge a line of its own.
    std::string seen = by_type ? "XDG_SESSION_TYPE=wayland" : "";
    if (by_display) seen += std::string(seen.empty() ? "" : ", ") + "WAYLAND_DISPLAY set";
    return "wayland session (" + seen +
           "): the hotkeys work only while an X11 window has the focus (a desktop shortcut can "
           "call org.kelvane.Kelvane Ask and Multi on the session bus instead), and captures "
           "need the desktop's Screenshot portal";
}

void restrict_library_search() {
    // The dynamic loader searches no current folder unless told to.
}

bool acquire_single_instance() {
    std::string folder = lock_folder();
    if (folder.empty()) return true;
    std::string path = folder + "/kelvane_orvid_" + display_tag() + ".lock";
    // The descriptor stays open for the life of the process; the kernel drops
    // the lock when the process ends, however it ends.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    bool held_elsewhere = errno == EWOULDBLOCK;
    close(fd);
    return !held_elsewhere;
}

bool show_native_message_box(const std::string&, const std::string&) {
    return false;  // X11 has no toolkit-free message box; the caller shows one
}

void enable_dpi_awareness() {
    // X11 coordinates are always physical pixels.
}

std::string executable_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

void avoid_opengl_stack() {
    // Qt's xcb platform then draws translucent windows through XRender, as
    // it does anyway for raster windows; only its GLX/EGL probing goes.
    setenv("QT_XCB_GL_INTEGRATION", "none", /*overwrite=*/0);
}

void release_free_memory() {
    // glibc keeps freed heap (and every thread's arena) mapped; a question's
    // megabytes of JPEG, Base64 and JSON would otherwise stay resident.
    malloc_trim(0);
}

void end_process_now(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace platform
