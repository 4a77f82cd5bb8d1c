#include "base/text.h"
#include "hotkey/hotkey.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>

namespace kelvane {
namespace {

// A case's name in the test output, after its text: "3_ctrl_shift_z",
// "7_sp_ctrl_sp_" for blanks, "U3000" for a character that is no ASCII
// letter or digit. The index keeps names unique.
std::string case_name(std::size_t index, const char* text) {
    std::string name = std::to_string(index) + "_";
    if (!*text) return name + "empty";
    for (char32_t c : to_code_points(text)) {
        if (c < 128 && std::isalnum(static_cast<int>(c))) {
            name += static_cast<char>(c);
        } else if (c == U'+') {
            name += '_';
        } else if (c == U' ') {
            name += "sp";
        } else {
            char code[16];
            std::snprintf(code, sizeof code, "U%04X", static_cast<unsigned>(c));
            name += code;
        }
    }
    return name;
}

template <class Case>
std::string name_of(const ::testing::TestParamInfo<Case>& info) {
    return case_name(info.index, info.param.text);
}

struct Good {
    const char* text;
    unsigned modifiers;
    unsigned key;
};

void PrintTo(const Good& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseGood : public ::testing::TestWithParam<Good> {};

TEST_P(ParseGood, GivesModifiersAndKey) {
    const Good& c = GetParam();
    EXPECT_EQ(parse_hotkey(c.text), (ParsedHotkey{c.modifiers, c.key})) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseGood,
    ::testing::Values(Good{"ctrl+shift+z", 16390, 90}, Good{"Ctrl+Shift+0", 16390, 48},
                      Good{" Ctrl + Shift + Z ", 16390, 90}, Good{"`", 16384, 192},
                      Good{"esc", 16384, 27}, Good{"alt+F13", 16385, 124}, Good{"f24", 16384, 135},
                      Good{"f", 16384, 70}, Good{"ctrl+a+b", 16386, 66}, Good{"ctrl++z", 16386, 90},
                      Good{"win+meta+super+e", 16392, 69}, Good{"ctrl+é", 16386, 201},
                      Good{"CONTROL+Escape", 16386, 27}, Good{"backquote", 16384, 192},
                      Good{"oem_3", 16384, 192}, Good{"tab", 16384, 9}, Good{"space", 16384, 32},
                      Good{"enter", 16384, 13}, Good{"return", 16384, 13}, Good{"f1", 16384, 112},
                      Good{"ALT+\xE3\x80\x80x", 16385, 88},      // ideographic space trimmed
                      Good{"ctrl+\xC3\x89", 16386, 201},          // É upper case in the text
                      Good{"ctrl+\xD0\xB6", 16386, 0x416},         // Cyrillic zhe → Ж
                      Good{"ctrl+\xD9\xA3", 16386, 0x663},         // Arabic-Indic digit three
                      Good{"ctrl+\xF0\x90\x90\xA8", 16386, 0x10400}),  // Deseret, outside the BMP
    name_of<Good>);

struct Bad {
    const char* text;
    const char* message;
};

void PrintTo(const Bad& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseBad : public ::testing::TestWithParam<Bad> {};

TEST_P(ParseBad, FailsWithItsText) {
    const Bad& c = GetParam();
    try {
        parse_hotkey(c.text);
        ADD_FAILURE() << "parsed: " << c.text;
    } catch (const HotkeyError& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseBad,
    ::testing::Values(Bad{"", "快捷键为空"}, Bad{"   ", "快捷键为空"}, Bad{"\t\xE3\x80\x80", "快捷键为空"},
                      Bad{"ctrl+", "快捷键缺少主键：ctrl+"}, Bad{"Ctrl+Shift", "快捷键缺少主键：Ctrl+Shift"},
                      Bad{"+", "快捷键缺少主键：+"}, Bad{" + + ", "快捷键缺少主键： + + "},
                      Bad{"ctrl+PgUp", "无法识别的按键：pgup"}, Bad{"ctrl+f25", "无法识别的按键：f25"},
                      Bad{"ctrl+shift+)", "无法识别的按键：)"}, Bad{"foo+bar", "无法识别的按键：foo"},
                      Bad{"ctrl+a, ctrl+b", "无法识别的按键：a, ctrl"},
                      Bad{"ctrl+\xC3\x9F", "无法识别的按键：\xC3\x9F"},  // ß upper-cases to SS
                      Bad{"ctrl+F0", "无法识别的按键：f0"}, Bad{"ctrl+f01", "无法识别的按键：f01"},
                      Bad{"ctrl+del", "无法识别的按键：del"}),
    name_of<Bad>);

}  // namespace
}  // namespace kelvane
