// The crash trace: a small program installs it and dies on purpose; the log
// it leaves behind is read here.
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <regex>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ProbeRun {
    int status = 0;      // as waitpid gives it
    std::string output;  // what it printed
};

ProbeRun run_probe(const fs::path& log, const std::string& mode) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // No core files from the deliberate crashes.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // In a sanitizer build the sanitizer would take these signals and
        // report them as findings; here the probe's own deaths are the subject.
        for (const char* variable : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            std::string options = getenv(variable) ? getenv(variable) : "";
            options += ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
            setenv(variable, options.c_str(), 1);
        }
        execl(KELVANE_CRASH_PROBE, KELVANE_CRASH_PROBE, log.c_str(), mode.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    ProbeRun run;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    waitpid(pid, &run.status, 0);
    return run;
}

// The clock the crash line is written from. time() reads a coarser one,
// which lags behind it by up to a tick just after each second begins: a
// crash in that moment would seem to come after the test's own "after".
long seconds_of_day_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
}

struct CrashCase {
    const char* mode;
    int signal_number;
    const char* name;
    const char* module;  // where the fault happened
    const char* time_zone = nullptr;  // TZ; none: the test's own
};

// Each fault as the program would meet it, and one signal sent from outside.
const CrashCase kCases[] = {
    {"segv", SIGSEGV, "SIGSEGV", "crash_probe"},
    {"bus", SIGBUS, "SIGBUS", "crash_probe"},
    {"fpe", SIGFPE, "SIGFPE", "crash_probe"},
    {"ill", SIGILL, "SIGILL", "crash_probe"},
    {"abrt", SIGABRT, "SIGABRT", nullptr},  // inside the C library
    {"kill", SIGSEGV, "SIGSEGV", nullptr},
};

// A time zone of its own, without the time-zone database: 5 h 30 min
// east of UTC (POSIX counts west).
constexpr const char* kOtherTimeZone = "KLV-5:30";

TEST(CrashTrace, AFatalSignalAppendsOneLineNamingItAndStillEndsTheProcessByIt) {
    kelvane::test::TempEnv env;
    const fs::path log = env.root() / "debug.log";
    const std::string earlier = "[01:02:03] started\r\n";
    std::vector<CrashCase> cases(std::begin(kCases), std::end(kCases));
    // A stack overflow on a worker finds a stack for the handler too; the
    // line is in local time, here not UTC.
    cases.push_back({"worker-overflow", SIGSEGV, "SIGSEGV", nullptr, kOtherTimeZone});
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.mode);
        if (c.time_zone) env.set("TZ", std::string(c.time_zone));
        else env.set("TZ", std::nullopt);
        tzset();
        kelvane::test::write_file(log, earlier);
        const long before = seconds_of_day_now();
        const ProbeRun run = run_probe(log, c.mode);
        const int status = run.status;
        const long after = seconds_of_day_now();

        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_EQ(WTERMSIG(status), c.signal_number);
        const std::string text = kelvane::test::read_file(log);
        ASSERT_EQ(text.rfind(earlier, 0), 0u) << text;
        const std::string line = text.substr(earlier.size());
        std::smatch m;
        const std::regex form(R"(\[(\d\d):(\d\d):(\d\d)\] crash: ([A-Z]+) at ([^ +]+)\+0x([0-9a-f]+)\r\n)");
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        EXPECT_EQ(m[4], c.name);
        if (c.module) {
            EXPECT_EQ(m[5], c.module);
            // The offset lies in the function that faulted, as a symbol
            // lookup of the file would find it.
            const unsigned long function = std::stoul(run.output, nullptr, 16);
            const unsigned long offset = std::stoul(m[6], nullptr, 16);
            EXPECT_GE(offset, function) << line;
            EXPECT_LT(offset, function + 256) << line;
        }
        const long at = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
        if (before <= after) {  // not across midnight
            EXPECT_GE(at, before);
            EXPECT_LE(at, after);
        }
    }
}

}  // namespace
