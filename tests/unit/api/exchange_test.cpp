// One exchange against the fake provider: what is sent, and how each kind
// of reply becomes an answer or an error.
#include "api/errors.h"
#include "api/exchange.h"
#include "api/http.h"
#include "api_test_support.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelvane {
namespace {


const Config kTextMessages = Config::parse(R"([{"role":"user","content":"你好"}])");
constexpr const char* kKey = "sk-test-0123456789abcdef";

// How one exchange ended: its answer, or the kind and text of its error.
struct Outcome {
    std::string kind;  // "answer", "status", "api", "client" or "other"
    std::string text;
    int status = 0;
};

class Exchange : public test::FakeProviderTest {
protected:
    std::string base() const { return server.url("/p/v1"); }
    std::string ask(const Config& extra = Config()) {
        return _chat_once(base(), kKey, "model-x", kTextMessages, extra);
    }
    // The outcome of one exchange answered by this rule.
    Outcome outcome(Json rule) {
        rule["times"] = 1;
        server.add_rules(rule);
        try {
            return {"answer", ask()};
        } catch (const HttpStatusError& e) {
            return {"status", e.what(), e.status};
        } catch (const ApiError& e) {
            return {"api", e.what()};
        } catch (const HttpClientError& e) {
            return {"client", e.what()};
        } catch (const std::exception& e) {
            return {"other", e.what()};
        }
    }
};

TEST_F(Exchange, BodyMembersInOrderWithExtraBodyMerged) {
    const std::string head = R"({"model":"model-x","messages":[{"role":"user","content":"你好"}],)";
    struct Row {
        const char* extra;  // JSON, or nullptr for none
        std::string body;   // expected, as text
    };
    const Row rows[] = {
        {nullptr, head + R"("temperature":0.1,"max_tokens":4096})"},
        {"{}", head + R"("temperature":0.1,"max_tokens":4096})"},
        {R"({"enable_thinking":false})", head + R"("temperature":0.1,"max_tokens":4096,"enable_thinking":false})"},
        {R"({"thinking":{"type":"disabled"}})",
         head + R"("temperature":0.1,"max_tokens":4096,"thinking":{"type":"disabled"}})"},
        {R"({"top_p":0.5,"max_tokens":100})", head + R"("temperature":0.1,"max_tokens":100,"top_p":0.5})"},
        {R"({"temperature":{"a":1}})", head + R"("temperature":{"a":1},"max_tokens":4096})"},
        {R"({"temperature":1})", head + R"("temperature":1,"max_tokens":4096})"},  // Kimi's preset
        {R"({"model":"other"})",
         R"({"model":"other","messages":[{"role":"user","content":"你好"}],"temperature":0.1,"max_tokens":4096})"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].extra ? rows[i].extra : "none");
        EXPECT_FALSE(ask(rows[i].extra ? Config::parse(rows[i].extra) : Config()).empty());
        // The raw body, byte for byte (member order, numbers, unescaped text).
        EXPECT_EQ(server.requests()[i]["body"].get<std::string>(), rows[i].body);
    }
}

TEST_F(Exchange, ExtraBodyThatIsNoObjectIsRefused) {
    EXPECT_THROW(ask(Config::parse("[1]")), ApiError);
    EXPECT_THROW(ask(Config("text")), ApiError);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Exchange, UrlLosesTrailingSlashesAndHeadersCarryKeyAndType) {
    for (const char* suffix : {"", "/", "//"}) {
        _chat_once(base() + suffix, kKey, "m", kTextMessages);
    }
    const Json requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const Json& r : requests) {
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/p/v1/chat/completions");
        std::map<std::string, std::string> headers;
        for (const Json& h : r["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
        EXPECT_EQ(headers["Authorization"], std::string("Bearer ") + kKey);
        EXPECT_EQ(headers["Content-Type"], "application/json");
    }
}

TEST_F(Exchange, KeyWithALineBreakIsNeverSent) {
    for (const std::string& key : {std::string("sk-abc\r\nX-Injected: 1"), std::string("sk-abc\n"),
                                   std::string("sk-abc\0x", 8)}) {
        try {
            _chat_once(base(), key, "m", kTextMessages);
            ADD_FAILURE() << "sent";
        } catch (const ApiError& e) {
            EXPECT_EQ(std::string(e.what()).find("sk-abc"), std::string::npos);
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Exchange, RefusalsGiveStatusErrorsWithHintAndBody) {
    struct Row {
        int status;
        std::string body;
        std::string text;
    };
    const Row rows[] = {
        {401, R"({"error":"bad key"})",
         "HTTP 401：密钥无效：请到供应商控制台完整复制 API Key（智谱的形如 abc123.xxxxxx，中间有点）: "
         R"({"error":"bad key"})"},
        {403, "denied", "HTTP 403：无权限：检查该模型是否已开通、账号是否完成实名: denied"},
        {429, "slow down", "HTTP 429：限流或额度用尽：稍后再试，或在设置里换一个模型: slow down"},
        {404, "no such model", "HTTP 404: no such model"},
        {500, "", "HTTP 500: "},
        {201, R"({"choices":[{"message":{"content":"A"}}]})",
         R"(HTTP 201: {"choices":[{"message":{"content":"A"}}]})"},
        {302, "moved", "HTTP 302: moved"},
        {503, "line1\nline2", "HTTP 503: line1\nline2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        const Outcome o = outcome({{"status", r.status}, {"body", r.body}});
        EXPECT_EQ(o.kind, "status");
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.text, r.text);
    }
}

TEST_F(Exchange, RefusalBodyIsCutAt160CodePoints) {
    const std::string a159(159, 'a');
    struct Row {
        std::string body;
        std::string shown;
    };
    std::string cjk200, cjk160;
    for (int i = 0; i < 200; ++i) cjk200 += "错";
    for (int i = 0; i < 160; ++i) cjk160 += "错";
    const Row rows[] = {
        {std::string(500, 'x'), std::string(160, 'x')},
        {a159 + "😀" + "tail", a159 + "😀"},  // the 160th character is outside the BMP
        {a159 + "b😀", a159 + "b"},
        {cjk200, cjk160},
    };
    for (const Row& r : rows) {
        const Outcome o = outcome({{"status", 500}, {"body", r.body}});
        EXPECT_EQ(o.text, "HTTP 500: " + r.shown);
    }
}

TEST_F(Exchange, RefusalBodyIsReadInItsDeclaredCharset) {
    struct Row {
        Json rule;
        std::string shown;
    };
    const Row rows[] = {
        {{{"status", 400}, {"body", "密钥错误"}, {"charset", "gbk"}}, "密钥错误"},
        {{{"status", 400}, {"body", "café"}, {"charset", "iso-8859-1"}}, "café"},
        {{{"status", 400}, {"body", "配额"}, {"charset", "utf-16"}}, "配额"},
        {{{"status", 400}, {"body_base64", "b2v/IQ=="}, {"content_type", "text/plain"}}, "ok\xEF\xBF\xBD!"},
        {{{"status", 400}, {"body", "é"}, {"content_type", "text/plain; charset=\"UTF-8\""}}, "é"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rule.dump());
        const Outcome o = outcome(r.rule);
        EXPECT_EQ(o.text, "HTTP 400: " + r.shown);
    }
}

TEST_F(Exchange, EchoedKeyIsMaskedInErrors) {
    const std::string echo = std::string("Authorization: Bearer ") + kKey;
    const Outcome refused = outcome({{"status", 401}, {"body", echo}});
    EXPECT_EQ(refused.kind, "status");
    EXPECT_EQ(refused.text.find(kKey), std::string::npos);
    EXPECT_NE(refused.text.find("Bearer ***"), std::string::npos);

    // A reply that is no JSON, quoted back by the JSON reader.
    const Outcome garbled = outcome({{"body", std::string("\"") + kKey}});
    EXPECT_NE(garbled.kind, "answer");
    EXPECT_NE(garbled.text.find("parse error"), std::string::npos);
    EXPECT_EQ(garbled.text.find(kKey), std::string::npos);

    // An empty answer whose finish_reason quotes the key.
    const Outcome empty = outcome({{"json", {{"choices", {{{"finish_reason", kKey}}}}}}});
    EXPECT_EQ(empty.kind, "api");
    EXPECT_EQ(empty.text, "模型返回空内容(finish_reason=***)");
}

// The same on Windows' libcurl: a proxy of the system's settings that it
// cannot use is quoted without its name and password.
TEST_F(Exchange, NoNameOrPasswordOfAProxyReachesTheClientsError) {
    set_system_proxies_for_testing(
        [](const std::string&) { return std::vector<std::string>{"http://alice:s3cret@127.0.0.1:99999"}; });
    const Outcome failed = outcome({{"answer", "never asked"}});
    set_system_proxies_for_testing({});
    EXPECT_EQ(failed.kind, "client");
    EXPECT_EQ(failed.text, "Couldn't resolve proxy name: Unsupported proxy syntax in 'http://127.0.0.1:99999'");
}

TEST_F(Exchange, AnswerTextFromContentOrReasoning) {
    struct Row {
        const char* reply;
        const char* answer;
    };
    const Row rows[] = {
        {R"({"choices":[{"message":{"content":"  A  "}}]})", "A"},
        {R"({"choices":[{"message":{"content":"\u3000答案\n\t"}}]})", "答案"},
        {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first"},
        {R"({"choices":[{"message":{"content":null,"reasoning_content":"B"}}]})", "B"},
        {R"({"choices":[{"message":{"content":" \n ","reasoning_content":"  C "}}]})", "C"},
        {R"({"choices":[{"message":{"content":"D","reasoning_content":"ignored"}}]})", "D"},
        {R"({"choices":[{"message":{"content":"","reasoning_content":"F"},"finish_reason":"stop"}]})", "F"},
        {"\xEF\xBB\xBF" R"({"choices":[{"message":{"content":"E"}}]})", "E"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reply);
        const Outcome o = outcome({{"body", r.reply}});
        EXPECT_EQ(o.kind, "answer");
        EXPECT_EQ(o.text, r.answer);
    }
}

TEST_F(Exchange, EmptyAnswerNamesTheFinishReason) {
    struct Row {
        const char* reply;
        const char* text;
    };
    const Row rows[] = {
        {R"({"choices":[{"message":{"content":"   "},"finish_reason":"length"}]})",
         "模型返回空内容(finish_reason=length)"},
        // Thinking cut off by the token budget is no answer.
        {R"({"choices":[{"message":{"content":"","reasoning_content":"先看第一"},"finish_reason":"length"}]})",
         "模型返回空内容(finish_reason=length)"},
        {R"({"choices":[{"message":{"content":null,"reasoning_content":"先看"},"finish_reason":"length"}]})",
         "模型返回空内容(finish_reason=length)"},
        {R"({"choices":[{"message":{"content":""}}]})", "模型返回空内容(finish_reason=?)"},
        {R"({"choices":[]})", "模型返回空内容(finish_reason=?)"},
        {R"({"choices":null})", "模型返回空内容(finish_reason=?)"},
        {R"({})", "模型返回空内容(finish_reason=?)"},
        {R"({"choices":[null]})", "模型返回空内容(finish_reason=?)"},
        {R"({"choices":[{"message":null,"finish_reason":"stop"}]})", "模型返回空内容(finish_reason=stop)"},
        {R"({"choices":[{"finish_reason":"content_filter"}]})", "模型返回空内容(finish_reason=content_filter)"},
        {R"({"choices":[{"message":{"content":null,"reasoning_content":" "},"finish_reason":null}]})",
         "模型返回空内容(finish_reason=?)"},
        {R"({"choices":[{"message":{},"finish_reason":7}]})", "模型返回空内容(finish_reason=7)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reply);
        const Outcome o = outcome({{"body", r.reply}});
        EXPECT_EQ(o.kind, "api");
        EXPECT_EQ(o.text, r.text);
    }
}

TEST_F(Exchange, RepliesOfAnotherShapeGiveReadableErrors) {
    const char* replies[] = {
        R"([{"choices":[]}])",
        R"("text")",
        R"({"choices":{"0":{}}})",
        R"({"choices":"none"})",
        R"({"choices":["A"]})",
        R"({"choices":[{"message":"A"}]})",
        R"({"choices":[{"message":{"content":42}}]})",
        R"({"choices":[{"message":{"content":[{"type":"text","text":"A"}]}}]})",
        R"({"choices":[{"message":{"content":"","reasoning_content":{"a":1}}}]})",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        const Outcome o = outcome({{"body", reply}});
        EXPECT_EQ(o.kind, "api");
        EXPECT_EQ(o.text.rfind("模型返回的数据格式不对：", 0), 0u) << o.text;
    }
}

TEST_F(Exchange, BodyThatIsNoJsonGivesTheReadersError) {
    for (const char* body : {"<html>502 Bad Gateway</html>", "", "{\"choices\":["}) {
        SCOPED_TRACE(body);
        const Outcome o = outcome({{"body", body}, {"content_type", "text/html"}});
        EXPECT_EQ(o.kind, "other");  // the reader's own error, passed through
        EXPECT_NE(o.text.find("parse error"), std::string::npos) << o.text;
    }
}

// Deep nesting is refused while reading, before it costs memory: a reply of
// nothing but "[" once took the parser to about 80 times its size.
// The body's text is the serializer's to the byte, whichever strings are
// copied in whole; a string the serializer would change, or a body that
// holds the stand-in's text elsewhere, goes through the serializer.
TEST(BodyText, IsTheSerializersTextWithLongPlainStringsCopiedWhole) {
    const std::string image = "data:image/jpeg;base64," + std::string(300000, 'Q') + "+/9=";
    const std::string other_image = "data:image/jpeg;base64," + std::string(5000, 'z');
    const std::string just_short(4095, 'a');
    const std::string just_long(4096, 'a');
    auto body = [](std::vector<std::string> parts, std::string prompt) {
        Config content = Config::array({{{"type", "text"}, {"text", prompt}}});
        for (const std::string& url : parts)
            content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
        return Config{{"model", "m"}, {"messages", Config::array({{{"role", "user"}, {"content", content}}})},
                      {"temperature", 0.1}};
    };
    struct Case {
        const char* name;
        Config body;
        std::size_t copied;
    };
    const Case cases[] = {
        {"one image", body({image}, "你是答题助手"), 1},
        {"two images", body({image, other_image}, "题"), 2},
        {"at the length bound", body({just_short, just_long}, "p"), 1},
        {"a quote, a backslash, a control, non-ASCII",
         body({image + "\"", image + "\\", image + "\n", image + "é", image + "\x7f"}, "p"), 0},
        {"invalid UTF-8 beside an image", body({image}, "bad \xff byte"), 1},
        {"the stand-in in the prompt", body({image}, "kelvane:copied-whole:0"), 0},
        {"the stand-in as a key", Config{{"kelvane:copied-whole:0", image}}, 0},
        {"no long string", body({}, "p"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t copied = 99;
        const std::string text = _body_text(c.body, &copied);
        EXPECT_TRUE(text == c.body.dump(-1, ' ', false, Config::error_handler_t::replace)) << text.substr(0, 200);
        EXPECT_EQ(copied, c.copied);
    }
}

TEST(ReplyNesting, DeepRepliesAreRefusedWithAReadableText) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string too_deep = "模型返回的数据格式不对：嵌套超过 256 层";
    struct Row {
        const char* name;
        std::string body;
        std::string outcome;  // the answer, or the error's text
    };
    const Row rows[] = {
        {"256 levels are read", nested(256), "模型返回的数据格式不对：顶层不是 JSON 对象"},
        {"257 levels are refused", nested(257), too_deep},
        {"deep member of a good reply",
         R"({"choices":[{"message":{"content":"A","x":)" + nested(300) + "}}]}", too_deep},
        {"shallow member of a good reply", R"({"choices":[{"message":{"content":"A","x":)" + nested(40) + "}}]}",
         "A"},
        {"8 MiB of brackets", std::string(8u << 20, '['), too_deep},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string outcome;
        try {
            outcome = _answer_from_reply(200, "application/json", r.body, kKey);
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, r.outcome);
    }
}

}  // namespace
}  // namespace kelvane
