#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

// U+1F600, four bytes in UTF-8, two units in UTF-16.
const std::string kGrin = "\xF0\x9F\x98\x80";

TEST(ConfigUnicodeSpace, ExactlyTheWhiteSpaceSet) {
    const std::vector<char32_t> spaces = {
        0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
        0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
        0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(is_unicode_space(c)) << std::hex << c;

    std::vector<char32_t> found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        if (is_unicode_space(c)) found.push_back(c);
    EXPECT_EQ(found, spaces);
    // Look-alikes that are no white space.
    for (char32_t c : {0x00u, 0x08u, 0x7Fu, 0x180Eu, 0x200Bu, 0xFEFFu, 0x1F600u})
        EXPECT_FALSE(is_unicode_space(c)) << std::hex << c;
}

TEST(ConfigUtf8Validity, StrictTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xE4\xB8\xAD\xE6\x96\x87", true},          // 中文
        {kGrin, true},
        {"\xEF\xBF\xBD", true},                      // U+FFFD itself
        {"\xF4\x8F\xBF\xBF", true},                  // U+10FFFF
        {"\xC0\x80", false},                         // overlong NUL
        {"\xC1\xBF", false},                         // overlong
        {"\xE0\x80\xAF", false},                     // overlong '/'
        {"\xF0\x80\x80\x80", false},                 // overlong
        {"\xED\xA0\x80", false},                     // surrogate U+D800
        {"\xED\xBF\xBF", false},                     // surrogate U+DFFF
        {"\xF4\x90\x80\x80", false},                 // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xE4\xB8", false},                         // truncated
        {"\x80", false},                             // lone continuation
        {"\xFF", false},
        {std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(ConfigCodePoints, RoundTripOutsideTheBasicPlane) {
    const std::string text = "a" + kGrin + "\xE4\xB8\xAD";
    const std::u32string cps = to_code_points(text);
    EXPECT_EQ(cps, (std::u32string{U'a', 0x1F600, 0x4E2D}));
    EXPECT_EQ(to_utf8(cps), text);
    EXPECT_EQ(count_code_points(text), 3u);
}

TEST(ConfigCodePoints, InvalidBytesAreOneReplacementEach) {
    const std::string text = "a\xFF\xE4\xB8z";  // 0xFF, then a truncated sequence
    EXPECT_EQ(to_code_points(text), (std::u32string{U'a', 0xFFFD, 0xFFFD, 0xFFFD, U'z'}));
    EXPECT_EQ(count_code_points(text), 5u);
    EXPECT_EQ(to_utf8(std::u32string{0xD800, 0x110000, U'x'}), "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

TEST(ConfigCutCodePoints, NeverSplitsACharacter) {
    const std::string text = "a" + kGrin + "\xE4\xB8\xAD" + "b";
    struct Case {
        std::size_t n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, ""},
        {1, "a"},
        {2, "a" + kGrin},
        {3, "a" + kGrin + "\xE4\xB8\xAD"},
        {4, text},
        {60, text},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_code_points(text, c.n), c.expected) << c.n;
    EXPECT_EQ(cut_code_points("", 5), "");
    // An invalid byte is one unit and is kept as it stands.
    EXPECT_EQ(cut_code_points("\xFF\xE4\xB8\xAD", 1), "\xFF");
}

TEST(ConfigTrimUnicode, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {"\t key \r\n", "key"},
        {"\xE3\x80\x80key\xE3\x80\x80", "key"},              // U+3000 both ends
        {"\xC2\xA0" "key" "\xE2\x80\xA8", "key"},            // U+00A0, U+2028
        {"\x1F" "a b" "\x1C", "a b"},                        // inner space kept
        {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},              // U+200B is no space
        {" " + kGrin + " ", kGrin},
        {"\xE2\x80\x83\xE2\x80\x83", ""},                    // U+2003 only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
        // The same texts as code points are trimmed alike.
        EXPECT_EQ(trim_code_points(to_code_points(c.in)), to_code_points(c.out)) << c.in;
    }
}

}  // namespace
}  // namespace kelvane
