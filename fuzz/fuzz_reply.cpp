// What the exchange makes of a reply, apart from the transport. The input is
// "<status>\n<Content-Type>\n<body>" (a first line that is no number means
// 200). Status 200 gives a trimmed, non-empty answer or an error; any other
// status gives HttpStatusError with that status. No error text carries the
// API key, whatever the server sends back.
#include "api/errors.h"
#include "api/exchange.h"
#include "base/text.h"
#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

using kelvane::fuzz::require;
using kelvane::fuzz::starts_with;

const std::string kKey = "sk-fuzz-0123456789abcdef";

struct Reply {
    long status = 200;
    std::string content_type;
    std::string body;
};

Reply split(std::string_view input) {
    Reply r;
    const auto first = input.find('\n');
    const std::string_view line = input.substr(0, first);
    if (!line.empty() && line.size() <= 3 && line.find_first_not_of("0123456789") == std::string_view::npos)
        r.status = std::stol(std::string(line));
    if (first == std::string_view::npos) return r;
    input.remove_prefix(first + 1);
    const auto second = input.find('\n');
    r.content_type = std::string(input.substr(0, second));
    if (second != std::string_view::npos) r.body = std::string(input.substr(second + 1));
    return r;
}

void check_error_text(const std::string& text) {
    require(text.find(kKey) == std::string::npos, "an error text carries the API key", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Reply r = split(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const std::string answer = kelvane::_answer_from_reply(r.status, r.content_type, r.body, kKey);
        require(r.status == 200, "an answer for a status other than 200");
        require(!answer.empty(), "an empty answer");
        require(kelvane::trim_unicode(answer) == answer, "an untrimmed answer", answer);
    } catch (const kelvane::HttpStatusError& e) {
        require(r.status != 200, "a status error for status 200", e.what());
        require(e.status == r.status, "the error carries another status");
        require(starts_with(e.what(), "HTTP " + std::to_string(r.status)), "status text", e.what());
        check_error_text(e.what());
    } catch (const kelvane::ApiError& e) {
        require(r.status == 200, "ApiError for a refused status", e.what());
        check_error_text(e.what());
    } catch (const nlohmann::ordered_json::exception& e) {
        // The JSON reader's own error, for a body that is no JSON.
        require(r.status == 200, "a JSON error for a refused status", e.what());
        check_error_text(e.what());
    }
    return 0;
}
