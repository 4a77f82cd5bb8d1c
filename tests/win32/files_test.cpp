// The one-step file replacement and the whole-line append on Windows' own
// file system calls.

#include "platform/platform.h"
#include "platform/win32/save_retry.h"
#include "platform/win32/wide.h"
#include "child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().u8string());
    return names;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / fs::u8path(u8"kelvane 文件 " + std::to_string(GetCurrentProcessId()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        target = folder / "config.json";
    }
    void TearDown() override { fs::remove_all(folder); }
    std::string target_utf8() const { return target.u8string(); }

    fs::path folder;
    fs::path target;
};

// Which failed saves are tried again: those that a holder of the file
// causes, never those that stay (Wine renames over read-only files, so
// this rule cannot be seen through the file system there).
TEST(SaveRetry, OnlyErrorsThatAHolderCausesAreTriedAgain) {
    const struct {
        const char* what;
        unsigned long error;
        unsigned long attributes;
        bool tried_again;
    } cases[] = {
        {"held without sharing", ERROR_SHARING_VIOLATION, FILE_ATTRIBUTE_NORMAL, true},
        {"a range locked", ERROR_LOCK_VIOLATION, FILE_ATTRIBUTE_NORMAL, true},
        {"held, and not to be deleted", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_NORMAL, true},
        {"held, an archived hidden file", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, true},
        {"read-only", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY, false},
        {"read-only and archived", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, false},
        {"a folder in its place", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_DIRECTORY, false},
        {"attributes unreadable", ERROR_ACCESS_DENIED, INVALID_FILE_ATTRIBUTES, false},
        {"the folder is gone", ERROR_PATH_NOT_FOUND, FILE_ATTRIBUTE_NORMAL, false},
        {"the disk is full", ERROR_DISK_FULL, FILE_ATTRIBUTE_NORMAL, false},
        {"a name the system refuses", ERROR_INVALID_NAME, INVALID_FILE_ATTRIBUTES, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::replacement_may_succeed_later(c.error, c.attributes), c.tried_again) << c.what;
}

TEST_F(Files, ReplaceCreatesThenReplacesWholeAndLeavesNoTemporary) {
    ASSERT_TRUE(platform::replace_file(target_utf8(), "first\r\n"));
    EXPECT_EQ(read_all(target), "first\r\n");
    const std::string big(3 << 20, 'x');
    ASSERT_TRUE(platform::replace_file(target_utf8(), big));
    EXPECT_EQ(read_all(target), big);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
}

TEST_F(Files, FailedReplaceLeavesTheOldFileAndNoTemporary) {
    // A folder in the file's place: the rename must fail.
    fs::create_directories(target);
    EXPECT_FALSE(platform::replace_file(target_utf8(), "text"));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
    // A folder that does not exist: nothing is created.
    EXPECT_FALSE(platform::replace_file((folder / "missing" / "config.json").u8string(), "text"));
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

// Another process holds config.json open without letting it be deleted, as
// a virus scanner or an indexer does for a moment, and then lets go.
class HeldFile : public Files {
protected:
    // Returns once the holder holds the file; it lets go `milliseconds`
    // after that, and not before release(). `alone`: nobody else may even
    // read the file while it is held.
    void hold(int milliseconds, bool alone = false) {
        holder_ = start_child((alone ? L"--child-hold-file-alone \"" : L"--child-hold-file \"") +
                              target.wstring() + L"\" " + std::to_wstring(milliseconds));
        ASSERT_NE(holder_, nullptr);
        // A generous ceiling: a child process can take seconds to start
        // under Wine on a busy machine.
        for (int tries = 0; tries < 6000 && !fs::exists(held()); ++tries) {
            ASSERT_EQ(WaitForSingleObject(holder_, 10), static_cast<DWORD>(WAIT_TIMEOUT)) << "the holder ended early";
        }
        ASSERT_TRUE(fs::exists(held()));
    }
    fs::path held() const { return target.wstring() + L".held"; }
    void release() { fs::remove(held()); }
    void TearDown() override {
        if (holder_) {
            release();
            WaitForSingleObject(holder_, 30000);
            CloseHandle(holder_);
        }
        Files::TearDown();
    }
    HANDLE holder_ = nullptr;
};

TEST_F(HeldFile, ASaveWaitsForABriefHolderAndReplacesTheFile) {
    ASSERT_TRUE(platform::replace_file(target_utf8(), "old"));
    hold(300);
    release();
    EXPECT_TRUE(platform::replace_file(target_utf8(), "new"));
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
}

TEST_F(HeldFile, ASaveThatCannotWaitLongEnoughKeepsTheOldFile) {
    ASSERT_TRUE(platform::replace_file(target_utf8(), "old"));
    hold(0);  // until released: longer than any save waits, however slow the machine
    EXPECT_FALSE(platform::replace_file(target_utf8(), "new"));
    release();
    EXPECT_EQ(read_all(target), "old");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
}

// Every wait of a save or a read that finds the file held: 25 + 50 + ... +
// 800 ms. Whatever ends sooner has not waited them all.
constexpr long long kAllWaitsMs = 1575;

long long milliseconds_since(ULONGLONG start) {
    return static_cast<long long>(GetTickCount64() - start);
}

TEST_F(HeldFile, AReadWaitsForABriefHolderThatSharesNothing) {
    ASSERT_TRUE(platform::replace_file(target_utf8(), "the user's file"));
    hold(300, /*alone=*/true);
    release();
    const platform::FileRead got = platform::read_file(target_utf8(), 100);
    EXPECT_EQ(got.result, platform::ReadResult::read);
    EXPECT_EQ(got.bytes, "the user's file");
}

TEST_F(HeldFile, AReadGivesUpOnAFileHeldLongerThanTheWaits) {
    ASSERT_TRUE(platform::replace_file(target_utf8(), "the user's file"));
    hold(0, /*alone=*/true);  // until released
    const ULONGLONG start = GetTickCount64();
    const platform::FileRead got = platform::read_file(target_utf8(), 100);
    const long long took = milliseconds_since(start);
    release();
    EXPECT_EQ(got.result, platform::ReadResult::unreadable);
    EXPECT_EQ(got.bytes, "");
    EXPECT_GE(took, kAllWaitsMs) << "gave up before the last wait";
}

TEST_F(Files, ReadTellsContentNothingTooMuchAndWhatCannotBeRead) {
    std::ofstream(target, std::ios::binary) << "eight by";
    fs::create_directories(folder / "folder");
    struct Case {
        const char* what;
        fs::path path;
        std::size_t max_bytes;
        platform::ReadResult result;
        std::string bytes;
    };
    const Case cases[] = {
        {"a file", target, 100, platform::ReadResult::read, "eight by"},
        {"a file of exactly the limit", target, 8, platform::ReadResult::read, "eight by"},
        {"a file over the limit", target, 7, platform::ReadResult::too_large, ""},
        {"nothing there", folder / "none.json", 100, platform::ReadResult::missing, ""},
        {"in a folder that does not exist", folder / "none" / "config.json", 100, platform::ReadResult::missing,
         ""},
        {"a folder", folder / "folder", 100, platform::ReadResult::unreadable, ""},
    };
    for (const Case& c : cases) {
        const ULONGLONG start = GetTickCount64();
        const platform::FileRead got = platform::read_file(c.path.u8string(), c.max_bytes);
        EXPECT_EQ(got.result, c.result) << c.what;
        EXPECT_EQ(got.bytes, c.bytes) << c.what;
        EXPECT_LT(milliseconds_since(start), kAllWaitsMs) << c.what << ": nothing here passes by waiting";
    }
}

// True where a rename replaces a read-only file. Windows refuses; Wine 8.0
// renames over it (its read-only mark is only the missing write permission).
bool renames_over_read_only_files(const fs::path& folder) {
    const fs::path from = folder / "probe-from";
    const fs::path to = folder / "probe-to";
    std::ofstream(from) << "x";
    std::ofstream(to) << "y";
    SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_READONLY);
    const bool replaced = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(from);
    fs::remove(to);
    return replaced;
}

// A read-only config.json, or a folder in its place, can never be replaced:
// waiting for it would only hold up the answer that is saved first.
TEST_F(Files, ASaveThatCanNeverSucceedGivesUpAtOnce) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& target);
        const char* left;  // what the target holds afterwards; nullptr: a folder
    };
    std::vector<Case> cases = {
        {"a folder", [](const fs::path& t) { fs::create_directories(t); }, nullptr},
    };
    if (!renames_over_read_only_files(folder)) {
        cases.push_back({"a read-only file",
                         [](const fs::path& t) {
                             std::ofstream(t, std::ios::binary) << "old";
                             ASSERT_TRUE(SetFileAttributesW(t.c_str(), FILE_ATTRIBUTE_READONLY));
                         },
                         "old"});
    }
    for (const Case& c : cases) {
        c.make(target);
        const ULONGLONG start = GetTickCount64();
        EXPECT_FALSE(platform::replace_file(target_utf8(), "new")) << c.what;
        EXPECT_LT(milliseconds_since(start), kAllWaitsMs) << c.what << ": the save waited";
        if (c.left)
            EXPECT_EQ(read_all(target), c.left) << c.what;
        else
            EXPECT_TRUE(fs::is_directory(target)) << c.what;
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"}) << c.what;
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(target);
    }
}

TEST_F(Files, TemporariesOfEndedProcessesAreRemovedOthersKept) {
    // Process ids are multiples of four on Windows; 4294967292 is never one in use.
    const fs::path stale = folder / "config.json.tmp-4294967292-1";
    const fs::path live = folder / ("config.json.tmp-" + std::to_string(GetCurrentProcessId()) + "-999");
    const fs::path other = folder / "config.json.tmp-notanumber";
    for (const fs::path& p : {stale, live, other}) std::ofstream(p) << "partial";
    ASSERT_TRUE(platform::replace_file(target_utf8(), "saved"));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(read_all(target), "saved");
}

TEST_F(Files, AppendAddsWholeLinesAndCreatesTheFile) {
    const std::string log = (folder / "debug.log").u8string();
    ASSERT_TRUE(platform::append_to_file(log, "[10:00:00] started\r\n"));
    ASSERT_TRUE(platform::append_to_file(log, "[10:00:01] 截图失败：x\r\n"));
    EXPECT_EQ(read_all(folder / "debug.log"), "[10:00:00] started\r\n[10:00:01] 截图失败：x\r\n");
    EXPECT_FALSE(platform::append_to_file((folder / "missing" / "debug.log").u8string(), "x"));
}

TEST(FilesPlatform, PathsAreUtf8WithBackslashes) {
    EXPECT_TRUE(platform::file_names_are_utf8());
    EXPECT_EQ(platform::path_separator(), '\\');
    EXPECT_TRUE(platform::legacy_data_root().empty());
}

TEST(FilesPlatform, DataRootIsAppdataFromTheWideEnvironment) {
    wchar_t saved[32768];
    const DWORD had = GetEnvironmentVariableW(L"APPDATA", saved, 32768);
    SetEnvironmentVariableW(L"APPDATA", L"C:\\Users\\Ünïcødé 用户\\AppData\\Roaming");
    EXPECT_EQ(platform::user_data_root(), u8"C:\\Users\\Ünïcødé 用户\\AppData\\Roaming");
    SetEnvironmentVariableW(L"APPDATA", nullptr);
    EXPECT_EQ(platform::user_data_root(), "");
    SetEnvironmentVariableW(L"APPDATA", had ? saved : nullptr);
}

}  // namespace
