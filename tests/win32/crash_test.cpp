// The crash trace on Windows: a child of this program installs it and
// writes through a null pointer; its log line and dump are read here. And
// the quick end, which must run no DLL's detach code.

#include "child_process.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int* volatile g_nowhere = nullptr;

void crash_on_purpose() {
    *g_nowhere = 1;
}

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The exception code that a minidump's exception stream records; 0 when it
// has none.
std::uint32_t exception_code_in_dump(const std::string& dump) {
    constexpr std::uint32_t kExceptionStream = 6;
    const std::uint32_t streams = u32_at(dump, 8);
    const std::uint32_t directory = u32_at(dump, 12);
    for (std::uint32_t i = 0; i < streams; ++i) {
        const std::size_t entry = directory + 12 * static_cast<std::size_t>(i);
        if (u32_at(dump, entry) == kExceptionStream) return u32_at(dump, u32_at(dump, entry + 8) + 8);
    }
    return 0;
}

std::vector<std::string> dumps_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().u8string();
        if (name.rfind("kelvane-", 0) == 0 && entry.path().extension() == ".dmp") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CrashTrace, AnUnhandledExceptionLeavesALineAndASmallDumpAndKeepsTheNewestThree) {
    const fs::path folder =
        fs::temp_directory_path() / fs::u8path(u8"kelvane 崩溃 " + std::to_string(GetCurrentProcessId()));
    fs::remove_all(folder);
    const fs::path crash = folder / "crash";
    fs::create_directories(crash);
    const std::vector<std::string> old = {"kelvane-20000101-000000-1.dmp", "kelvane-20000101-000000-2.dmp",
                                          "kelvane-20000101-000000-3.dmp"};
    for (const std::string& name : old) write_all(crash / name, "MDMP old");
    write_all(crash / "notes.txt", "not a dump");
    const fs::path log = folder / "debug.log";
    const std::string earlier = "[01:02:03] started\r\n";
    write_all(log, earlier);

    const int code = run_child(L"--child-crash \"" + log.wstring() + L"\" \"" + crash.wstring() + L"\"");

    EXPECT_EQ(static_cast<DWORD>(code), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    const std::string text = read_all(log);
    ASSERT_EQ(text.rfind(earlier, 0), 0u) << text;
    const std::string line = text.substr(earlier.size());
    std::smatch m;
    const std::regex form(
        R"(\[\d\d:\d\d:\d\d\] crash: exception 0xC0000005 at platform_win32_tests\.exe\+0x([0-9a-f]+)\r\n)");
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    // The child is this same program: the offset lies in the function that
    // wrote through the null pointer.
    const auto function = reinterpret_cast<std::uintptr_t>(&crash_on_purpose) -
                          reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    const unsigned long long offset = std::stoull(m[1], nullptr, 16);
    EXPECT_GE(offset, function) << line;
    EXPECT_LT(offset, function + 64) << line;

    const std::vector<std::string> dumps = dumps_in(crash);
    ASSERT_EQ(dumps.size(), 3u);
    EXPECT_EQ(dumps[0], old[1]);
    EXPECT_EQ(dumps[1], old[2]);
    const std::string dump = read_all(crash / dumps[2]);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    EXPECT_EQ(exception_code_in_dump(dump), static_cast<std::uint32_t>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_TRUE(fs::exists(crash / "notes.txt")) << "only the program's own dumps are removed";
    fs::remove_all(folder);
}

// kelvane_detach_probe.dll marks its detach notification in a file.
TEST(EndProcessNow, KeepsTheStatusAndRunsNoDetachCode) {
    const fs::path mark = fs::temp_directory_path() / ("kelvane-detach-" + std::to_string(GetCurrentProcessId()));
    for (const wchar_t* how : {L"exit", L"now"}) {
        SCOPED_TRACE(fs::path(how).u8string());
        fs::remove(mark);
        EXPECT_EQ(run_child(L"--child-end \"" + mark.wstring() + L"\" " + how), 7);
        // The ordinary end runs it, which shows the check can tell.
        EXPECT_EQ(fs::exists(mark), std::wstring(how) == L"exit");
    }
    fs::remove(mark);
}

}  // namespace
