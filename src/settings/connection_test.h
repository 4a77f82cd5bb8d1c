// The connection test of the settings dialog: one short text-only question to
// the chosen provider and model, on a background thread.
#pragma once

#include "config/config_types.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <string>

namespace kelvane {

// The question the test asks; any answer at all counts as success.
inline constexpr const char* TEST_PROMPT = "请只回复两个字：正常";

// How much of a reply or an error text the result shows, in code points.
inline constexpr std::size_t TEST_REPLY_CUT = 40;
inline constexpr std::size_t TEST_ERROR_CUT = 260;
inline constexpr std::size_t TEST_LOG_CUT = 300;

// Works only on its own copies of the five values it needs, so it may run on
// any thread while the dialog and the live configuration change or go away.
class ConnectionTestWorker : public QObject {
    Q_OBJECT
public:
    // extra_body: the provider's "extra_body", or null for none.
    ConnectionTestWorker(std::string base_url, std::string key, std::string model, std::string name,
                Config extra_body = Config());

    // Performs the exchange on the calling thread and emits exactly one of
    // ok() and bad(). A failure is also written to the debug log.
    void run();

signals:
    void ok(const QString& message);
    void bad(const QString& message);

private:
    const std::string _base_url;
    const std::string _key;
    const std::string _model;
    const std::string _name;
    const Config _extra_body;
};

// Appends "[HH:MM:SS] test: msg" to the debug log. Never fails.
void _log_test(const std::string& msg);

}  // namespace kelvane
