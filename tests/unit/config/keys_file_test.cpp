#include "base/data_folders.h"
#include "config/config.h"
#include "config/keys_file.h"
#include "key_file_guard.h"
#include "support/temp_env.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane {
namespace {

using test::KeyFileGuard;

// The five slots in order, as read_keys_txt gives them.
std::vector<std::string> slots_of(const Config& keys) {
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (const auto& item : keys.items()) {
        names.push_back(item.key());
        values.push_back(item.value().get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"zhipu", "deepseek", "doubao", "dashscope", "kimi"}));
    return values;
}

class ConfigKeysFile : public ::testing::Test {
protected:
    test::TempEnv env;
    KeyFileGuard file;

    std::vector<std::string> read_with(const std::string& bytes) {
        file.write(bytes);
        return slots_of(read_keys_txt());
    }
};

TEST_F(ConfigKeysFile, LiesBesideTheExecutable) {
    EXPECT_EQ(keys_txt_path(), app_dir() + platform::path_separator() + "keys.txt");
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").parent_path().string(), app_dir());
#endif
}

TEST_F(ConfigKeysFile, MissingFileGivesFiveEmptyKeys) {
    EXPECT_EQ(slots_of(read_keys_txt()), std::vector<std::string>(5, ""));
}

TEST_F(ConfigKeysFile, UnreadableFileGivesFiveEmptyKeys) {
    std::filesystem::create_directories(KeyFileGuard::path());  // a folder named keys.txt
    EXPECT_EQ(slots_of(read_keys_txt()), std::vector<std::string>(5, ""));
}

TEST_F(ConfigKeysFile, ThreeUsableLines) {
    EXPECT_EQ(read_with("zk-1\nds-2\ndb-3\n"),
              (std::vector<std::string>{"zk-1", "ds-2", "db-3", "", ""}));
}

TEST_F(ConfigKeysFile, SixthLineIgnored) {
    EXPECT_EQ(read_with("a1\r\nb2\r\nc3\r\nd4\r\ne5\r\nf6\r\n"),
              (std::vector<std::string>{"a1", "b2", "c3", "d4", "e5"}));
}

TEST_F(ConfigKeysFile, ByteOrderMarkIsNotPartOfTheFirstKey) {
    EXPECT_EQ(read_with("\xEF\xBB\xBFzk-1\r\nds-2"),
              (std::vector<std::string>{"zk-1", "ds-2", "", "", ""}));
}

TEST_F(ConfigKeysFile, Utf8WithChineseHints) {
    EXPECT_EQ(read_with("zk-1\n请填写DeepSeek密钥\n  db-3  \n千问 密钥\nk i\n"),
              (std::vector<std::string>{"zk-1", "", "db-3", "", ""}));
}

// The file as Notepad saves it as "Unicode" (UTF-16 with its byte-order mark).
std::string utf16_file(const std::u16string& text, bool big_endian) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += big_endian ? high : low;
        bytes += big_endian ? low : high;
    }
    return bytes;
}

TEST_F(ConfigKeysFile, Utf16WithByteOrderMarkInEitherOrder) {
    // Keys, a Chinese hint, a character outside the basic plane on a hint
    // line, CR LF breaks as Notepad writes them.
    const std::u16string text = u"sk-le-1\r\n请在此填写 DeepSeek 密钥\r\ndb-3\r\n\U0001F511 hint\r\nkimi-5\r\n";
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big endian" : "little endian");
        EXPECT_EQ(read_with(utf16_file(text, big_endian)),
                  (std::vector<std::string>{"sk-le-1", "", "db-3", "", "kimi-5"}));
    }
}

TEST(ConfigDecodeUtf16, OnlyAfterAMarkAndWithoutHalfCharacters) {
    struct Case {
        const char* what;
        std::string bytes;
        bool decoded;
        std::string utf8;
    };
    const Case cases[] = {
        {"little endian", std::string("\xFF\xFEk\0" "1\0", 6), true, "k1"},
        {"big endian", std::string("\xFE\xFF\0k\0" "1", 6), true, "k1"},
        {"odd last byte dropped", std::string("\xFF\xFEk\0" "1", 5), true, "k"},
        {"lone high surrogate replaced", std::string("\xFF\xFE\x00\xD8k\0", 6), true, "\xEF\xBF\xBDk"},
        {"lone low surrogate replaced", std::string("\xFF\xFEk\0\x00\xDC", 6), true, "k\xEF\xBF\xBD"},
        {"pair kept", std::string("\xFF\xFE\x3D\xD8\x11\xDD", 6), true, "\xF0\x9F\x94\x91"},
        {"mark alone", "\xFF\xFE", true, ""},
        {"UTF-8 mark is not UTF-16", "\xEF\xBB\xBFk1", false, "untouched"},
        {"no mark", std::string("k\0" "1\0", 4), false, "untouched"},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(detail::decode_utf16_with_mark(c.bytes, out), c.decoded) << c.what;
        EXPECT_EQ(out, c.utf8) << c.what;
    }
}

TEST_F(ConfigKeysFile, GbkWithAsciiKeyAndChineseHints) {
    const std::string gbk =
        "sk-gbk-123\r\n"
        "\xc7\xeb\xcc\xee\xd0\xb4\x44\x65\x65\x70\x53\x65\x65\x6b\xc3\xdc\xd4\xbf\r\n"  // 请填写DeepSeek密钥
        "\xb6\xb9\xb0\xfc\r\n"                                                          // 豆包
        "\xc7\xa7\xce\xca\xc3\xdc\xd4\xbf\r\n"                                          // 千问密钥
        "\x4b\x69\x6d\x69\xa3\xba\xd5\xbc\xce\xbb\r\n";                                 // Kimi：占位
    EXPECT_EQ(read_with(gbk), (std::vector<std::string>{"sk-gbk-123", "", "", "", ""}));
}

TEST_F(ConfigKeysFile, GbkDropsUndecodableBytes) {
    // 0xFF never decodes; "\x81\n" is no character, so only 0x81 goes and the
    // line break stays; 0xA1 0x40 is no GBK character: 0xA1 goes, "@" stays;
    // 0xAA 0xA1 lies in the user-defined area; a lone 0x80 is dropped.
    const std::string gbk =
        "sk-\xff" "abc\x81\n"
        "k2\xa1\x40x\n"
        "\xaa\xa1k3\x80\n"
        "\xc7\xeb\xcc\xee\xd0\xb4\n"  // 请填写
        "k5\x81";
    EXPECT_EQ(read_with(gbk), (std::vector<std::string>{"sk-abc", "k2@x", "k3", "", "k5"}));
}

TEST_F(ConfigKeysFile, InvalidUtf8AfterAByteOrderMarkIsReadAsGbkWhole) {
    // The mark itself then decodes as GBK characters, so the first line is a
    // placeholder.
    EXPECT_EQ(read_with("\xEF\xBB\xBFkey1\nkey2\n\xff"),
              (std::vector<std::string>{"", "key2", "", "", ""}));
}

TEST_F(ConfigKeysFile, EveryLineBreak) {
    struct Case {
        const char* name;
        std::string brk;
    };
    const std::vector<Case> cases = {
        {"CR LF", "\r\n"},         {"LF", "\n"},
        {"CR", "\r"},              {"VT", "\x0b"},
        {"FF", "\x0c"},            {"FS", "\x1c"},
        {"GS", "\x1d"},            {"RS", "\x1e"},
        {"NEL", "\xC2\x85"},       {"LS", "\xE2\x80\xA8"},
        {"PS", "\xE2\x80\xA9"},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const char* key : {"a1", "b2", "c3", "d4", "e5", "f6"}) text += key + c.brk;
        EXPECT_EQ(read_with(text), (std::vector<std::string>{"a1", "b2", "c3", "d4", "e5"})) << c.name;
        // An empty line between two keys moves the second one down a slot.
        EXPECT_EQ(read_with("a1" + c.brk + c.brk + "c3"),
                  (std::vector<std::string>{"a1", "", "c3", "", ""}))
            << c.name;
    }
}

TEST_F(ConfigKeysFile, UnitSeparatorIsNoLineBreak) {
    // 0x1F is white space but breaks no line: inside a key it is kept.
    EXPECT_EQ(read_with("a\x1f" "b\nc2"), (std::vector<std::string>{"a\x1f" "b", "c2", "", "", ""}));
}

TEST(ConfigSplitLines, TrailingBreakStartsNoLine) {
    using V = std::vector<std::string>;
    EXPECT_EQ(detail::split_lines(""), V{});
    EXPECT_EQ(detail::split_lines("a"), V{"a"});
    EXPECT_EQ(detail::split_lines("a\n"), V{"a"});
    EXPECT_EQ(detail::split_lines("\n"), V{""});
    EXPECT_EQ(detail::split_lines("a\n\n"), (V{"a", ""}));
    EXPECT_EQ(detail::split_lines("a\r\n\r\nb"), (V{"a", "", "b"}));
    EXPECT_EQ(detail::split_lines("a\n\rb"), (V{"a", "", "b"}));
}

TEST(ConfigDecodeGbk, Table) {
    struct Case {
        std::string gbk;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        {"\xc7\xeb\xcc\xee\xd0\xb4", "请填写"},
        {"\xa1\xa1", "\xE3\x80\x80"},  // ideographic space
        {"\x81\n", "\n"},
        {"\x81\x30\x81\x30", "00"},
        {"\xa1\x40", "@"},
        {"\x81\x7f", "\x7f"},
        {"\x80", ""},
        {"\xff", ""},
        {"\xaa\xa1", ""},
        {"\xfe\xfe", ""},
        {"\x81\xff", ""},
        {"\xc7\xeb\x81", "请"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(detail::decode_gbk_ignore(c.gbk, out));
        EXPECT_EQ(out, c.utf8) << testing::PrintToString(c.gbk);
    }
}

TEST(ConfigCleanLine, Table) {
    struct Case {
        std::string line;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"sk-abc", "sk-abc"},
        {"  sk-abc \t", "sk-abc"},
        {"sk abc", ""},
        {"   ", ""},
        {"", ""},
        {"sk\tabc", "sk\tabc"},
        {"\tsk\tabc\t", "sk\tabc"},
        {"sk\x01" "abc", "sk\x01" "abc"},
        {"\xE3\x80\x80sk-abc\xE3\x80\x80", "sk-abc"},  // U+3000 trimmed
        {"\xC2\xA0sk-abc", "sk-abc"},                   // U+00A0 trimmed
        {"sk-\xC3\xA9", ""},                            // é inside
        {"请填写智谱密钥", ""},
        {"sk-\xE2\x80\x8B" "abc", ""},                  // U+200B inside: not ASCII
    };
    for (const Case& c : cases) EXPECT_EQ(_clean_line(c.line), c.key) << testing::PrintToString(c.line);
}

}  // namespace
}  // namespace kelvane
