#include "api/charset.h"
#include "api/errors.h"
#include "api/exchange.h"
#include "api/image_layout.h"
#include "api_test_support.h"
#include "base/text.h"
#include "config/config.h"
#include "config/providers.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(Brief, OneLineOf150CodePoints) {
    std::string text;
    for (int line = 0; line < 3; ++line) {
        if (line) text += "\n";
        text += std::string(133, 'a');
    }
    const std::string brief = _brief(std::runtime_error(text));
    EXPECT_EQ(count_code_points(brief), 150u);
    EXPECT_EQ(brief.find('\n'), std::string::npos);
    EXPECT_EQ(brief, std::string(133, 'a') + " " + std::string(16, 'a'));
}

TEST(Brief, KeepsCarriageReturnsAndCutsOnCodePoints) {
    EXPECT_EQ(_brief("a\r\nb"), "a\r b");
    // 149 CJK characters and then a character outside the BMP: both count once.
    const std::string cjk149 = [] {
        std::string s;
        for (int i = 0; i < 149; ++i) s += "错";
        return s;
    }();
    EXPECT_EQ(_brief(cjk149 + "😀" + "tail"), cjk149 + "😀");
    EXPECT_EQ(_brief("short"), "short");
}

TEST(ModelLabel, LabelOrTheIdItself) {
    const Config& qwen = get_provider(DEFAULT_CONFIG, "qwen");
    EXPECT_EQ(_model_label(qwen, "qwen3.7-plus"), "3.7Plus");
    EXPECT_EQ(_model_label(qwen, "qwen3.8-max"), "3.8Max");
    EXPECT_EQ(_model_label(qwen, "qwen-unknown"), "qwen-unknown");
    EXPECT_EQ(_model_label(Config{{"id", "x"}}, "m"), "m");
    EXPECT_EQ(_model_label(Config{{"id", "x"}, {"models", "junk"}}, "m"), "m");
    const Config twice = Config::parse(
        R"({"id":"p","models":[{"id":"m","label":"first"},{"id":"m","label":"second"}]})");
    EXPECT_EQ(_model_label(twice, "m"), "first");
}

TEST(StatusHints, OnlyTheThreeRefusals) {
    EXPECT_EQ(STATUS_HINT.size(), 3u);
    EXPECT_EQ(STATUS_HINT.at(401),
              "密钥无效：请到供应商控制台完整复制 API Key（智谱的形如 abc123.xxxxxx，中间有点）");
    EXPECT_EQ(STATUS_HINT.at(403), "无权限：检查该模型是否已开通、账号是否完成实名");
    EXPECT_EQ(STATUS_HINT.at(429), "限流或额度用尽：稍后再试，或在设置里换一个模型");
}

TEST(EncodeMessages, TextPartThenOneImagePartPerImage) {
    const ImageList images = {test::flat_image(40, 30), test::flat_image(2000, 100)};
    const Config messages = _encode_messages(get_provider(DEFAULT_CONFIG, "zhipu"), images, "提问");
    ASSERT_EQ(messages.size(), 1u);
    const Config& msg = messages[0];
    EXPECT_EQ(msg.begin().key(), "role");
    EXPECT_EQ(msg["role"], "user");
    const Config& content = msg["content"];
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[0].dump(), R"({"type":"text","text":"提问"})");
    const ImageSize want[] = {{40, 30}, {1600, 80}};
    for (int i = 0; i < 2; ++i) {
        const Config& part = content[i + 1];
        EXPECT_EQ(part["type"], "image_url");
        ASSERT_EQ(part["image_url"].size(), 1u);
        const auto d = test::decode_jpeg(test::jpeg_of_data_url(part["image_url"]["url"]));
        EXPECT_EQ((ImageSize{d.width, d.height}), want[i]);
    }
}

TEST(EncodeMessages, FormatOtherThanOpenaiIsRefusedBeforeEncoding) {
    Config provider = get_provider(DEFAULT_CONFIG, "kimi");
    provider["format"] = "openai";
    EXPECT_EQ(_encode_messages(provider, {test::flat_image(8, 8)}, "p")[0]["content"].size(), 2u);

    // A null image would crash an encoder; an unknown format must fail first.
    const ImageList unusable = {nullptr};
    for (const char* fmt : {"anthropic", "OpenAI", ""}) {
        provider["format"] = fmt;
        try {
            _encode_messages(provider, unusable, "p");
            ADD_FAILURE() << "no error for format " << fmt;
        } catch (const ApiError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("未知的请求格式：") + fmt);
        }
    }
    provider.erase("format");
    EXPECT_THROW(_encode_messages(provider, unusable, "p"), ApiError);
}

TEST(Charset, ParsedFromContentType) {
    const std::pair<const char*, const char*> rows[] = {
        {"application/json", ""},
        {"application/json; charset=utf-8", "utf-8"},
        {"text/plain;charset=GBK", "gbk"},
        {"text/html; foo=bar; Charset=\"ISO-8859-1\" ", "iso-8859-1"},
        {"text/plain; charsetx=1", ""},
    };
    for (const auto& [ct, want] : rows) EXPECT_EQ(charset_of(ct), want) << ct;
}

TEST(Charset, BodiesDecodeByTheirDeclaredCharset) {
    EXPECT_EQ(decode_body("\xc3\xa9t\xc3\xa9", ""), "été");
    EXPECT_EQ(decode_body("ok\xff!", ""), "ok\xEF\xBF\xBD!");  // U+FFFD for the bad byte
    EXPECT_EQ(decode_body("ok\xff!", "utf-8"), "ok\xEF\xBF\xBD!");
    EXPECT_EQ(decode_body("\xc3\xa9", "no-such-charset"), "é");
    EXPECT_EQ(decode_body("caf\xe9", "iso-8859-1"), "café");
    EXPECT_EQ(decode_body("\xc3\xdc\xd4\xbf", "gbk"), "密钥");
    EXPECT_EQ(decode_body(std::string("\x00h\x00i", 4), "utf-16be"), "hi");
}

}  // namespace
}  // namespace kelvane
