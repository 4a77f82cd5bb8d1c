#include "settings/connection_test.h"

#include "api/exchange.h"
#include "base/debug_log.h"
#include "base/text.h"

#include <optional>
#include <utility>

namespace kelvane {

ConnectionTestWorker::ConnectionTestWorker(std::string base_url, std::string key, std::string model, std::string name,
                         Config extra_body)
    : _base_url(std::move(base_url)),
      _key(std::move(key)),
      _model(std::move(model)),
      _name(std::move(name)),
      _extra_body(std::move(extra_body)) {}

void ConnectionTestWorker::run() {
    // The results name the model by its id: that is what the provider knows.
    const std::string who = _name + "·" + _model;
    std::optional<std::string> reply;
    std::string error;
    try {
        Config message = Config::object();
        message["role"] = "user";
        message["content"] = TEST_PROMPT;
        reply = _chat_once(_base_url, _key, _model, Config::array({message}), _extra_body);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "未知错误";
    }
    if (reply) {
        emit ok(QString::fromStdString(who + " 回复：" + cut_code_points(*reply, TEST_REPLY_CUT)));
        return;
    }
    // The exchange keeps the key out of its error texts, so the line and the
    // box carry nothing secret.
    _log_test(who + " 失败：" + cut_code_points(error, TEST_LOG_CUT));
    emit bad(QString::fromStdString(who + " 失败：" + cut_code_points(error, TEST_ERROR_CUT)));
}

void _log_test(const std::string& msg) {
    append_log_line("test: " + msg);
}

}  // namespace kelvane
