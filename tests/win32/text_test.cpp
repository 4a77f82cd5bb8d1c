// UTF-8/UTF-16 conversion and the texts of Win32 failures.

#include "platform/win32/wide.h"
#include "platform/win32/win32_error.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// Checks string conversion in both directions from one table, then the wording built from Win32
// error codes. Strings are compared with their full length, so the embedded NUL must survive, and
// four UTF-8 bytes must become two UTF-16 units and return unchanged.
TEST(WideText, ConvertsBothWays) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"", L""},
        {"Kelvane", L"Kelvane"},
        {"Kelvane已在运行（托盘orvid图标）。", L"Kelvane已在运行（托盘orvid图标）。"},
        {"\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},  // outside the BMP
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::widen(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(platform::narrow(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Win32ErrorText, NamesTheCallTheSystemTextAndTheCode) {
    const std::string text = platform::win32_error_text(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text, "error 5") << "the system has a message for this code";
    // System messages normally end in a carriage return and line feed, which would break the line
    // when the text is placed inside a longer one.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');

    const std::string failure = platform::win32_failure("BitBlt", ERROR_INVALID_HANDLE).what();
    EXPECT_EQ(failure.rfind("BitBlt failed: ", 0), 0u) << failure;
    EXPECT_NE(failure.find(platform::win32_error_text(ERROR_INVALID_HANDLE)), std::string::npos);
    // The expected ending is nine characters long, hence the 9; ERROR_INVALID_HANDLE is code 6.
    EXPECT_EQ(failure.substr(failure.size() - 9), "(error 6)") << failure;
}

TEST(Win32ErrorText, UnknownCodeStillGivesAText) {
    // Bit 29 is set in this value, which Windows reserves for application-defined codes, so the
    // system has no message and the decimal number stands in: 0x20000000 + 0xFFFF = 536870912 +
    // 65535 = 536936447.
    EXPECT_EQ(platform::win32_error_text(0x2000FFFF), "error 536936447");
}

}  // namespace
