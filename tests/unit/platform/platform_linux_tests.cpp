#include "platform/platform.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kelvane::test::TempEnv;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Runs `body` in a child process and gives its exit status: the instance
// guard is per process, so a second instance must be a second process.
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Secrets, RoundTripKeepsEveryByteAndHidesThePlainText) {
    TempEnv env;
    for (std::string plain : {std::string("sk-abc123.xyz"), std::string("中文密钥"),
                              std::string("with\ttab\nand\0nul", 17), std::string(4096, 'k')}) {
        auto sealed = platform::protect_secret(plain);
        ASSERT_TRUE(sealed);
        EXPECT_TRUE(platform::is_protected_secret(*sealed));
        EXPECT_EQ(sealed->find(plain), std::string::npos);
        EXPECT_EQ(sealed->find('\n'), std::string::npos);
        EXPECT_EQ(platform::unprotect_secret(*sealed), plain);
    }
}

TEST(Secrets, SealingTheSameKeyTwiceGivesDifferentTexts) {
    TempEnv env;
    EXPECT_NE(platform::protect_secret("same"), platform::protect_secret("same"));
}

TEST(Secrets, MasterKeyIsPrivateAndOutsideTheDataFolder) {
    TempEnv env;
    ASSERT_TRUE(platform::protect_secret("x"));
    fs::path key = env.root() / "share" / "kelvane" / "master.key";
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_FALSE(fs::exists(env.data_folder() / "master.key"));
}

TEST(Secrets, FallsBackToHomeWhenXdgDataHomeIsUnset) {
    TempEnv env;
    env.set("XDG_DATA_HOME", std::nullopt);
    ASSERT_TRUE(platform::protect_secret("x"));
    EXPECT_TRUE(fs::exists(env.root() / "home" / ".local" / "share" / "kelvane" / "master.key"));
}

TEST(Secrets, DamagedOrForeignValuesAreRefused) {
    TempEnv env;
    auto sealed = *platform::protect_secret("secret-key");
    std::string tampered = sealed;
    char& c = tampered[tampered.size() - 8];
    c = c == 'A' ? 'B' : 'A';

    for (const std::string& bad :
         {tampered, std::string("kelvane:sodium:v1:"), std::string("kelvane:sodium:v1:!!!"),
          sealed.substr(0, sealed.size() - 12), std::string("sk-plain-key"),
          std::string("kelvane:dpapi:v1:AAAA")}) {
        EXPECT_EQ(platform::unprotect_secret(bad), std::nullopt) << bad;
    }
    EXPECT_TRUE(platform::is_protected_secret("kelvane:dpapi:v1:AAAA"));
    EXPECT_FALSE(platform::is_protected_secret("sk-plain-key"));
}

TEST(Secrets, AnotherUsersMasterKeyCannotOpenTheValue) {
    TempEnv env;
    auto sealed = *platform::protect_secret("secret-key");
    fs::remove(env.root() / "share" / "kelvane" / "master.key");
    EXPECT_EQ(platform::unprotect_secret(sealed), std::nullopt);
    // Opening never creates a key; only sealing does.
    EXPECT_FALSE(fs::exists(env.root() / "share" / "kelvane" / "master.key"));
    ASSERT_TRUE(platform::protect_secret("new"));
    EXPECT_EQ(platform::unprotect_secret(sealed), std::nullopt);
}

TEST(Secrets, AnUnreadableMasterKeyIsNeverReplaced) {
    TempEnv env;
    fs::path key = env.root() / "share" / "kelvane" / "master.key";
    kelvane::test::write_file(key, "short");
    EXPECT_EQ(platform::protect_secret("x"), std::nullopt);
    EXPECT_EQ(kelvane::test::read_file(key), "short");
}

TEST(SingleInstance, SecondInstanceOfTheSameDisplayIsRefused) {
    TempEnv env;
    env.set("DISPLAY", ":42");
    ASSERT_TRUE(platform::acquire_single_instance());
    EXPECT_EQ(in_child([] { return platform::acquire_single_instance() ? 1 : 0; }), 0);
    // ":42.0" is the same display.
    env.set("DISPLAY", ":42.0");
    EXPECT_EQ(in_child([] { return platform::acquire_single_instance() ? 1 : 0; }), 0);
    // Another display, or another user's runtime folder, runs normally.
    env.set("DISPLAY", ":43");
    EXPECT_EQ(in_child([] { return platform::acquire_single_instance() ? 1 : 0; }), 1);
}

TEST(SingleInstance, TheGuardEndsWithTheProcess) {
    TempEnv env;
    env.set("DISPLAY", ":44");
    EXPECT_EQ(in_child([] { return platform::acquire_single_instance() ? 1 : 0; }), 1);
    EXPECT_EQ(in_child([] { return platform::acquire_single_instance() ? 1 : 0; }), 1);
}

TEST(Process, ExecutableDirIsTheFolderOfThisTestProgram) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(platform::executable_dir(), fs::path(std::string(buf, n)).parent_path().string());
}

TEST(Process, NoToolkitFreeMessageBoxOnX11) {
    EXPECT_FALSE(platform::show_native_message_box("Kelvane", "text"));
}

TEST(Files, ReadTellsContentNothingTooMuchAndWhatCannotBeRead) {
    TempEnv env;
    const fs::path dir = env.root() / "read";
    fs::create_directories(dir);
    kelvane::test::write_file(dir / "text", "eight by");
    kelvane::test::write_file(dir / "empty", "");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        fs::path path;
        std::size_t max_bytes;
        platform::ReadResult result;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"a file", dir / "text", 100, platform::ReadResult::read, "eight by"},
        {"a file of exactly the limit", dir / "text", 8, platform::ReadResult::read, "eight by"},
        {"an empty file", dir / "empty", 0, platform::ReadResult::read, ""},
        {"a file over the limit", dir / "text", 7, platform::ReadResult::too_large, ""},
        {"nothing there", dir / "none", 100, platform::ReadResult::missing, ""},
        {"under a file, as if a folder", dir / "text" / "x", 100, platform::ReadResult::missing, ""},
        {"a folder", dir / "folder", 100, platform::ReadResult::unreadable, ""},
        // Nobody ever writes into it: a read that waited would never end.
        {"a FIFO", dir / "fifo", 100, platform::ReadResult::unreadable, ""},
    };
    // Root reads whatever the permissions say.
    if (::geteuid() != 0) {
        kelvane::test::write_file(dir / "locked", "secret");
        fs::permissions(dir / "locked", fs::perms::owner_write);
        cases.push_back({"no read permission", dir / "locked", 100, platform::ReadResult::unreadable, ""});
    }
    for (const Case& c : cases) {
        const platform::FileRead got = platform::read_file(c.path.string(), c.max_bytes);
        EXPECT_EQ(got.result, c.result) << c.what;
        EXPECT_EQ(got.bytes, c.bytes) << c.what;
    }
}

// Quitting with a question in flight: exit handlers and destructors would
// tear down what the question's thread still uses.
TEST(Process, EndingNowKeepsTheStatusFlushesOutputAndRunsNoExitHandler) {
    static int report = -1;  // the child's end of a pipe
    for (const bool through_exit : {true, false}) {
        SCOPED_TRACE(through_exit ? "exit()" : "end_process_now()");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            report = fds[1];
            std::atexit([] { (void)!write(report, "handler;", 8); });
            dup2(fds[1], STDOUT_FILENO);
            std::printf("buffered;");  // still in the stream's buffer: a pipe is no terminal
            if (through_exit) std::exit(7);
            platform::end_process_now(7);
        }
        close(fds[1]);
        std::string seen;
        char buffer[64];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7);
        // exit() shows that the check can tell: it runs the handler first.
        EXPECT_EQ(seen, through_exit ? "handler;buffered;" : "buffered;");
    }
}

TEST(Process, AWaylandSessionKeepsTheToolkitOnX11) {
    using Env = std::optional<std::string>;
    struct Case {
        Env session_type, wayland_display, platform_before;
        Env platform_after;
    };
    const Case cases[] = {
        {"wayland", std::nullopt, std::nullopt, "xcb"},       // Qt would take its Wayland plugin
        {"wayland", "wayland-1", "wayland", "xcb"},           // as desktops set it for every program
        {std::nullopt, "wayland-0", "wayland;xcb", "xcb"},    // a list that tries Wayland first
        {"x11", std::nullopt, "offscreen", "offscreen"},      // an X11 session: the user's choice stands
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"tty", "", "wayland", "wayland"},                    // an empty WAYLAND_DISPLAY names none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session_type.value_or("-") + " " + c.wayland_display.value_or("-") + " " +
                     c.platform_before.value_or("-"));
        TempEnv env;
        env.set("XDG_SESSION_TYPE", c.session_type);
        env.set("WAYLAND_DISPLAY", c.wayland_display);
        env.set("QT_QPA_PLATFORM", c.platform_before);
        platform::keep_toolkit_on_x11();
        const char* now = std::getenv("QT_QPA_PLATFORM");
        EXPECT_EQ(now ? Env(now) : std::nullopt, c.platform_after);
    }
}

TEST(Capture, XwaylandMonitorsAreKnownByTheirNames) {
    for (const char* name : {"XWAYLAND0", "XWAYLAND1", "XWAYLAND12"}) EXPECT_TRUE(platform::is_xwayland_monitor_name(name)) << name;
    for (const char* name : {"XWAYLAND", "XWAYLANDx", "XWAYLAND0 ", "xwayland0", "DUMMY0", "screen", "HDMI-1", ""})
        EXPECT_FALSE(platform::is_xwayland_monitor_name(name)) << name;
}

TEST(Capture, AFrameIsAllZeroOnlyWhenEveryByteOfItsRowsIs) {
    constexpr int kRowBytes = 12, kStride = 16, kRows = 3;
    std::vector<std::uint8_t> rows(kStride * kRows, 0);
    // Bytes past a row's end (the stride's padding) are no part of the frame.
    for (int r = 0; r < kRows; ++r) rows[r * kStride + kRowBytes] = 0xff;
    EXPECT_TRUE(platform::rows_all_zero(rows.data(), kRowBytes, kRows, kStride));
    for (int at : {0, kRowBytes - 1, kStride + 5, (kRows - 1) * kStride + kRowBytes - 1}) {
        std::vector<std::uint8_t> one = rows;
        one[at] = 1;
        EXPECT_FALSE(platform::rows_all_zero(one.data(), kRowBytes, kRows, kStride)) << at;
    }
    EXPECT_TRUE(platform::rows_all_zero(rows.data(), kRowBytes, 0, kStride));
}
