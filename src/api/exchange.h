// One exchange with an OpenAI-compatible chat-completions endpoint: the
// request, the reply, the service's errors and two small text helpers.
#pragma once

#include "api/constants.h"
#include "api/errors.h"
#include "base/screen_image.h"
#include "config/config_types.h"

#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Hints for the refusals users meet most; no other status has one.
inline const std::map<int, std::string> STATUS_HINT = {
    {401, "密钥无效：请到供应商控制台完整复制 API Key（智谱的形如 abc123.xxxxxx，中间有点）"},
    {403, "无权限：检查该模型是否已开通、账号是否完成实名"},
    {429, "限流或额度用尽：稍后再试，或在设置里换一个模型"},
};

// The "messages" array of an image question: one user message whose content
// is the prompt's text part followed by one image part per image, in order.
// Throws ApiError for a provider "format" other than "openai" (before any
// image is encoded), or when an image cannot be encoded.
Json _encode_messages(const Config& provider, const ImageList& images, const std::string& prompt);

// The same from images already encoded by _img_to_data_url, in order; a
// question tried on several providers encodes its images only once.
// Throws ApiError for a provider "format" other than "openai".
Json _encode_messages(const Config& provider, const std::vector<std::string>& data_urls,
                        const std::string& prompt);

// _img_to_data_url of every image, in order; ApiError for a missing image.
std::vector<std::string> _data_urls(const ImageList& images);

// Throws ApiError "未知的请求格式：…" unless the provider's format is "openai".
void _check_format(const Config& provider);

// A request body's JSON text: body.dump with invalid UTF-8 replaced, byte
// for byte. Long strings that JSON writes as they are (an image's data URL)
// are copied in whole rather than through the serializer's escaping, which
// took longer than the rest of a question's making; `copied`, when given,
// tells how many were.
std::string _body_text(Json body, std::size_t* copied = nullptr);

// Sends one request and gives the answer text, trimmed and never empty.
// extra_body: null or an empty object for none; otherwise an object whose
// members replace or follow the standard ones. Throws HttpStatusError for
// any status but 200, ApiError for an empty answer or a reply of another
// shape, HttpClientError for transport failures, and the JSON reader's
// error for a body that is not JSON.
std::string _chat_once(const std::string& base_url, const std::string& api_key,
                       const std::string& model, const Json& messages,
                       const Json& extra_body = Json());

// What the exchange makes of one reply, apart from the transport: the
// answer text (trimmed, never empty), or HttpStatusError for any status but
// 200, ApiError for an empty answer or a reply of another shape, the JSON
// reader's error for a body that is not JSON. content_type is the reply's
// Content-Type value ("" when none); it names the charset of an error body.
// No error text carries api_key, even when the server echoes it.
std::string _answer_from_reply(long status, std::string_view content_type, const std::string& body,
                               const std::string& api_key);

// The endpoint a base URL names: its trailing slashes removed, then
// "/chat/completions".
std::string _chat_url(std::string base_url);

// A one-line form of an error's text: line feeds become blanks, cut to 150
// code points.
std::string _brief(const std::exception& err);
std::string _brief(std::string_view text);

// The "label" of the provider's model with this id, else the id itself.
std::string _model_label(const Config& provider, const std::string& model_id);

}  // namespace kelvane
