// The one-step file replacement and the whole-line append on Windows' own
// file system calls.

#include "platform/platform.h"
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
    // after that, and not before release().
    void hold(int milliseconds) {
        holder_ = start_child(L"--child-hold-file \"" + target.wstring() + L"\" " +
                              std::to_wstring(milliseconds));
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
