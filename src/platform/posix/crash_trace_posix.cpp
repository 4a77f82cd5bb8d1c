// A fatal signal appends one line to the debug log before the process ends
// as it would have. The handler runs in a process whose heap, locks and
// streams may be broken, so it uses only async-signal-safe system calls on
// what was prepared at installation: no allocation, no stdio, no locale.
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

struct TraceSettings {
    char log_path[PATH_MAX] = {};
    // Local time is the UTC clock plus this offset, taken at installation:
    // the time-zone database cannot be read safely inside a handler. A
    // daylight-saving change during the run shifts the crash line's time.
    long utc_offset_s = 0;
    struct sigaction previous[kSignalCount] = {};
};

// Written once before the handlers are installed; only read afterwards.
TraceSettings g_trace;
bool g_installed = false;

// A line assembled in a fixed buffer.
class Line {
public:
    void text(const char* s) {
        while (*s && size_ < sizeof buffer_) buffer_[size_++] = *s++;
    }
    void two_digits(long value) {
        const char digits[] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10), 0};
        text(digits);
    }
    void hex(std::uintptr_t value) {
        char digits[2 * sizeof value + 1] = {};
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        char reversed[sizeof digits] = {};
        for (int i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
        text(reversed);
    }
    const char* data() const { return buffer_; }
    std::size_t size() const { return size_; }

private:
    char buffer_[512] = {};
    std::size_t size_ = 0;
};

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

std::uintptr_t program_counter(const void* context) {
    if (context == nullptr) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

std::uintptr_t parse_hex(const char*& p) {
    std::uintptr_t value = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') value = value * 16 + static_cast<std::uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
        else return value;
    }
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
// When it holds `pc`, appends "<file name>+0x<offset in the file>".
bool describe_from_mapping(const char* line, std::uintptr_t pc, Line& out) {
    const char* p = line;
    const std::uintptr_t start = parse_hex(p);
    if (*p++ != '-') return false;
    const std::uintptr_t end = parse_hex(p);
    if (pc < start || pc >= end) return false;
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;  // past the permissions
    while (*p == ' ') ++p;
    const std::uintptr_t file_offset = parse_hex(p);
    for (int field = 0; field < 2 && *p; ++field) {  // past device and inode
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    if (*p == '\0') return false;  // anonymous memory: the bare address says as much
    // The file's name only: the folders could name the user.
    const char* name = p;
    for (const char* q = p; *q; ++q)
        if (*q == '/') name = q + 1;
    out.text(name);
    out.text("+0x");
    out.hex(pc - start + file_offset);
    return true;
}

void describe_address(std::uintptr_t pc, Line& out) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    bool found = false;
    if (fd >= 0) {
        char chunk[1024];
        char line[512];
        std::size_t length = 0;
        while (!found) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n && !found; ++i) {
                if (chunk[i] != '\n') {
                    if (length + 1 < sizeof line) line[length++] = chunk[i];
                    continue;
                }
                line[length] = '\0';
                found = describe_from_mapping(line, pc, out);
                length = 0;
            }
        }
        close(fd);
    }
    if (!found) {
        out.text("0x");
        out.hex(pc);
    }
}

void write_trace_line(int signal_number, std::uintptr_t pc) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long seconds = static_cast<long>((now.tv_sec + g_trace.utc_offset_s) % 86400);
    if (seconds < 0) seconds += 86400;

    Line line;
    line.text("[");
    line.two_digits(seconds / 3600);
    line.text(":");
    line.two_digits(seconds / 60 % 60);
    line.text(":");
    line.two_digits(seconds % 60);
    line.text("] crash: ");
    line.text(signal_name(signal_number));
    if (pc != 0) {
        line.text(" at ");
        describe_address(pc, line);
    }
    line.text("\r\n");

    const int fd = open(g_trace.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write on an append descriptor: the line lands whole at the end.
    while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    close(fd);
}

int slot_of(int signal_number) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kFatalSignals[i] == signal_number) return i;
    return -1;
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    write_trace_line(signal_number, program_counter(context));
    // Back to what was there before (the default action; in a sanitizer
    // build, the sanitizer's report), which then handles the same signal.
    const int slot = slot_of(signal_number);
    if (slot >= 0) sigaction(signal_number, &g_trace.previous[slot], nullptr);
    // A fault comes back by itself: returning runs the faulting instruction
    // again. A signal that was sent (kill, raise, abort) must be sent again;
    // it is blocked until this handler returns.
    if (info == nullptr || info->si_code <= 0) raise(signal_number);
    errno = saved_errno;
}

constexpr std::size_t kAlternateStackBytes = 64 * 1024;

// A fault from a stack overflow finds no stack to run the handler on: each
// thread gets a stack of its own for it, unless it has one already (a
// sanitizer's). The memory of the calling thread's; nullptr when it had one.
void* ensure_alternate_stack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return nullptr;
    void* memory = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    stack_t alternate{};
    alternate.ss_sp = memory;
    alternate.ss_size = kAlternateStackBytes;
    if (sigaltstack(&alternate, nullptr) == 0) return memory;
    munmap(memory, kAlternateStackBytes);
    return nullptr;
}

// A worker's alternate stack, switched off and freed as the thread ends.
struct ThreadAlternateStack {
    void* memory = nullptr;
    ~ThreadAlternateStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kAlternateStackBytes);
    }
};

thread_local ThreadAlternateStack t_alternate_stack;

}  // namespace

void install_crash_trace(const std::string& log_path, const std::string& /*dump_folder*/) {
    // A second installation would take the first one's handler as "previous".
    if (g_installed || log_path.empty() || log_path.size() >= sizeof g_trace.log_path) return;
    std::memcpy(g_trace.log_path, log_path.c_str(), log_path.size() + 1);
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) g_trace.utc_offset_s = local.tm_gmtoff;
    ensure_alternate_stack();  // the main thread's, for the whole run

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &action, &g_trace.previous[i]);
    g_installed = true;
}

void prepare_thread_for_crash_trace() {
    if (!t_alternate_stack.memory) t_alternate_stack.memory = ensure_alternate_stack();
}

}  // namespace platform
