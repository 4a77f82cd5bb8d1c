// Which proxies carry a request, from the user's proxy settings: the fixed
// proxy with its exceptions, read afresh for every request, and what an
// auto-configuration (a script at a URL, or one found on the network)
// answers, which can take seconds and is therefore kept, looked up once for
// all who ask at the same time, refreshed in the background, and waited for
// only so long. Plain C++: the look-up itself and the clock are handed in,
// so the rules are known and tested on every system.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The user's proxy settings for the local network, as Windows' proxy
// settings page and "Internet Options" keep them.
struct UserProxySettings {
    bool auto_detect = false;
    std::string script_url;  // an auto-configuration script; "" when none
    std::string proxy;       // the fixed proxy list; "" when none is used
    std::string bypass;      // the fixed proxy's exceptions

    bool uses_auto_configuration() const { return auto_detect || !script_url.empty(); }
    bool operator==(const UserProxySettings& o) const {
        return auto_detect == o.auto_detect && script_url == o.script_url && proxy == o.proxy && bypass == o.bypass;
    }
    bool operator!=(const UserProxySettings& o) const { return !(*this == o); }
};

// The proxies an auto-configuration gives for a URL, best first, in
// libcurl's terms (none: a direct connection); std::nullopt when no
// auto-configuration was found or it failed, so the fixed settings apply.
using AutoProxyAnswer = std::optional<std::vector<std::string>>;

class ProxyResolver {
public:
    using Clock = std::chrono::steady_clock;
    // Runs on a thread of the resolver's own; may block for seconds. An
    // exception counts as "none found".
    using LookUp = std::function<AutoProxyAnswer(const UserProxySettings&, const std::string& url)>;
    using Now = std::function<Clock::time_point()>;

    struct Timing {
        // How long the first answer for a host is waited for, counted from
        // the first caller that asked for it (a pre-connect, say): whoever
        // asks later waits only for what is left of it, then goes on as if
        // no auto-configuration were found.
        std::chrono::milliseconds first_answer_wait{2500};
        // How long an answer is used as it is; after that it is still used,
        // while a fresh one is looked up in the background.
        std::chrono::milliseconds fresh_for{std::chrono::minutes(5)};
        // A refresh that finds no auto-configuration does not throw a good
        // answer away at once (one slow reply of the script's server): that
        // answer is still used for this long after the first such failure,
        // and looked up again every `retry_after_failure` meanwhile.
        std::chrono::milliseconds kept_after_failure{std::chrono::minutes(1)};
        std::chrono::milliseconds retry_after_failure{std::chrono::seconds(15)};
    };

    // `waiting`, when given, is called each time a request starts waiting
    // for a look-up (tests see the wait through it).
    ProxyResolver(LookUp look_up, Now now, Timing timing, std::function<void()> waiting = {});
    ~ProxyResolver();
    ProxyResolver(const ProxyResolver&) = delete;
    ProxyResolver& operator=(const ProxyResolver&) = delete;

    // The proxies for `url` under `settings`, best first, in libcurl's
    // terms; none for a direct connection. Blocks at most the first-answer
    // wait. Never throws.
    std::vector<std::string> proxies_for(const UserProxySettings& settings, const std::string& url);

    // Starts the auto-configuration look-up for `url` (when the settings
    // ask for one and nothing is known or under way) and returns at once.
    void prepare(const UserProxySettings& settings, const std::string& url);

    // `proxy`, one of the list `offered` that proxies_for gave, carried a
    // request: it comes first for that list from now on, until the settings
    // or the auto-configuration's answer change.
    void carried(const std::vector<std::string>& offered, const std::string& proxy);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
