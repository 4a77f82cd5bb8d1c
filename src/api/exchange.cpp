#include "api/exchange.h"

#include "api/charset.h"
#include "api/http.h"
#include "api/image_pipeline.h"
#include "base/road_marks.h"
#include "base/text.h"
#include "config/members.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kelvane {

namespace {

constexpr std::size_t kErrorBodyChars = 160;
constexpr std::size_t kBriefChars = 150;
// Enough bytes for 160 characters in any charset; a huge error page is not
// decoded whole for the sake of its beginning.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;
// Shorter keys are not masked: masking them would garble ordinary text.
constexpr std::size_t kMinMaskedKey = 8;
// No real reply nests this deep; unbounded, a reply of nothing but "["
// costs the parser about 80 times its size in memory.
constexpr int kMaxReplyDepth = 256;

[[noreturn]] void bad_shape(const std::string& what) {
    throw ApiError("模型返回的数据格式不对：" + what);
}

std::string reply_text(const Json* value, const char* name) {
    if (!value) return "";
    if (!value->is_string()) bad_shape(std::string("\"") + name + "\" 不是文本");
    return value->get<std::string>();
}

// Strings at least this long that JSON writes unchanged are copied into a
// body's text whole (see _body_text); a data URL is hundreds of kilobytes.
constexpr std::size_t kCopiedWholeMin = 4096;
// What stands in a body for such a string while the rest is serialized; a
// text that holds it anywhere else is serialized the ordinary way.
constexpr std::string_view kStandIn = "kelvane:copied-whole:";

// Printable ASCII other than the quote and the backslash: the serializer
// writes these characters as they are.
bool written_unchanged(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// Moves each long string written unchanged out of the value, leaving a
// stand-in with its index; records where it stood.
void take_long_strings(Json& value, std::vector<std::string>& taken, std::vector<Json*>& where) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        if (text.size() < kCopiedWholeMin || !written_unchanged(text)) return;
        taken.push_back(std::move(text));
        where.push_back(&value);
        value = std::string(kStandIn) + std::to_string(taken.size() - 1);
    } else if (value.is_structured()) {
        for (Json& item : value) take_long_strings(item, taken, where);
    }
}

std::string serialized(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// A key with a line break would split the Authorization header in two.
void check_key(const std::string& api_key) {
    if (api_key.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw ApiError("API Key 含有换行等非法字符，请重新填写");
}

Json request_body(const std::string& model, const Json& messages, const Json& extra_body) {
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = messages;
    body["temperature"] = TEMPERATURE;
    body["max_tokens"] = MAX_TOKENS;
    if (!extra_body.is_null()) {
        if (!extra_body.is_object()) throw ApiError("服务商的 extra_body 不是 JSON 对象，请检查配置");
        // A member already present keeps its place; others follow.
        for (const auto& item : extra_body.items()) body[item.key()] = item.value();
    }
    return body;
}

// A server that echoes the request must not carry the key into an error
// text, which the program logs.
std::string mask_key(std::string text, const std::string& api_key) {
    if (api_key.size() < kMinMaskedKey) return text;
    for (std::size_t pos = text.find(api_key); pos != std::string::npos;
         pos = text.find(api_key, pos + 3))
        text.replace(pos, api_key.size(), "***");
    return text;
}

[[noreturn]] void throw_status(long status, std::string_view content_type, std::string_view body,
                               const std::string& api_key) {
    std::string text = "HTTP " + std::to_string(status);
    const auto hint = STATUS_HINT.find(static_cast<int>(status));
    if (hint != STATUS_HINT.end()) text += "：" + hint->second;
    const std::string decoded = decode_body(body.substr(0, kErrorBodyBytes), charset_of(content_type));
    text += ": " + cut_code_points(mask_key(decoded, api_key), kErrorBodyChars);
    throw HttpStatusError(static_cast<int>(status), text);
}

Json parse_reply(const std::string& body, const std::string& api_key) {
    const Json::parser_callback_t refuse_deep = [](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start ||
                           event == Json::parse_event_t::array_start;
        // The depth given is that of the enclosing value.
        if (opens && depth >= kMaxReplyDepth)
            bad_shape("嵌套超过 " + std::to_string(kMaxReplyDepth) + " 层");
        return true;
    };
    try {
        return Json::parse(body, refuse_deep);
    } catch (const Json::parse_error& e) {
        // The reader quotes what it read last, which might be an echoed key.
        const std::string masked = mask_key(e.what(), api_key);
        if (masked != e.what()) throw ApiError(masked);
        throw;
    }
}

std::string answer_text(const Json& reply, const std::string& api_key) {
    if (!reply.is_object()) bad_shape("顶层不是 JSON 对象");

    // Missing, null or empty "choices", a null choice and a missing or null
    // "message" all count as having no members.
    const Json* choice = nullptr;
    if (const Json* choices = member(reply, "choices")) {
        if (!choices->is_array()) bad_shape("\"choices\" 不是数组");
        if (!choices->empty() && !choices->front().is_null()) {
            choice = &choices->front();
            if (!choice->is_object()) bad_shape("\"choices\" 的元素不是对象");
        }
    }
    const Json* message = choice ? member(*choice, "message") : nullptr;
    if (message && !message->is_object()) bad_shape("\"message\" 不是对象");

    std::string reason = "?";
    const Json* fr = choice ? member(*choice, "finish_reason") : nullptr;
    if (fr) reason = fr->is_string() ? fr->get<std::string>() : fr->dump();

    std::string text;
    if (message) {
        text = trim_unicode(reply_text(member(*message, "content"), "content"));
        // A model that thinks inside the token budget and runs out of it
        // leaves half a thought: that is no answer, so the chain moves on.
        const bool cut_off = fr && fr->is_string() && reason == "length";
        if (text.empty() && !cut_off)
            text = trim_unicode(reply_text(member(*message, "reasoning_content"), "reasoning_content"));
    }
    if (!text.empty()) return text;

    // The reason is the server's own text, so it may echo the key as well.
    throw ApiError("模型返回空内容(finish_reason=" + mask_key(reason, api_key) + ")");
}

}  // namespace

void _check_format(const Config& provider) {
    std::string format = "openai";
    if (const Json* f = member(provider, "format"))
        format = f->is_string() ? f->get<std::string>() : f->dump();
    if (format != "openai") throw ApiError("未知的请求格式：" + format);
}

Json _encode_messages(const Config& provider, const ImageList& images, const std::string& prompt) {
    _check_format(provider);
    return _encode_messages(provider, _data_urls(images), prompt);
}

std::vector<std::string> _data_urls(const ImageList& images) {
    std::vector<std::string> urls;
    for (const auto& image : images) {
        if (!image) throw ApiError("截图为空");
        urls.push_back(_img_to_data_url(*image));
    }
    return urls;
}

Json _encode_messages(const Config& provider, const std::vector<std::string>& data_urls,
                      const std::string& prompt) {
    _check_format(provider);
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", prompt}});
    for (const std::string& url : data_urls) {
        Json part = Json::object();
        part["type"] = "image_url";
        part["image_url"] = {{"url", url}};
        content.push_back(std::move(part));
    }
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content);
    return Json::array({std::move(message)});
}

std::string _body_text(Json body, std::size_t* copied) {
    if (copied) *copied = 0;
    std::vector<std::string> taken;
    std::vector<Json*> where;
    take_long_strings(body, taken, where);
    const std::string text = serialized(body);
    if (taken.empty()) return text;
    // Each stand-in must be found once, quoted, in order, and nowhere else.
    std::string out;
    bool found = occurrences(text, kStandIn) == taken.size();
    if (found) {
        std::size_t total = text.size();
        for (const std::string& t : taken) total += t.size();
        out.reserve(total);
        std::size_t from = 0;
        for (std::size_t i = 0; i < taken.size() && found; ++i) {
            const std::string quoted = "\"" + std::string(kStandIn) + std::to_string(i) + "\"";
            const std::size_t at = text.find(quoted, from);
            found = at != std::string::npos;
            if (!found) break;
            out.append(text, from, at + 1 - from).append(taken[i]).push_back('"');
            from = at + quoted.size();
        }
        if (found) {
            out.append(text, from, std::string::npos);
            if (copied) *copied = taken.size();
            return out;
        }
    }
    for (std::size_t i = 0; i < taken.size(); ++i) *where[i] = std::move(taken[i]);
    return serialized(body);
}

std::string _chat_once(const std::string& base_url, const std::string& api_key,
                       const std::string& model, const Json& messages, const Json& extra_body) {
    check_key(api_key);
    const std::string text = _body_text(request_body(model, messages, extra_body));
    road::mark("body built");
    const HttpResponse response =
        http_post(_chat_url(base_url), {"Authorization: Bearer " + api_key, "Content-Type: application/json"}, text);
    return _answer_from_reply(response.status, response.content_type, response.body, api_key);
}

std::string _answer_from_reply(long status, std::string_view content_type, const std::string& body,
                               const std::string& api_key) {
    if (status != 200) throw_status(status, content_type, body, api_key);
    return answer_text(parse_reply(body, api_key), api_key);
}

std::string _chat_url(std::string base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    return base_url + "/chat/completions";
}

std::string _brief(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (c == '\n') c = ' ';
    return cut_code_points(line, kBriefChars);
}

std::string _brief(const std::exception& err) { return _brief(std::string_view(err.what())); }

std::string _model_label(const Config& provider, const std::string& model_id) {
    const Config* models = member(provider, "models");
    if (!models || !models->is_array()) return model_id;
    for (const Config& entry : *models) {
        if (!entry.is_object()) continue;
        const Config* id = member(entry, "id");
        if (id && id->is_string() && id->get<std::string>() == model_id) {
            const Config* label = member(entry, "label");
            return label && label->is_string() ? label->get<std::string>() : model_id;
        }
    }
    return model_id;
}

}  // namespace kelvane
