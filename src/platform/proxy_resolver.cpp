#include "platform/proxy_resolver.h"

#include "platform/platform.h"
#include "platform/proxy_rules.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {

// Look-ups of every resolver that have not ended yet.
std::atomic<int> g_look_ups_running{0};

// What the fixed settings give, also where an auto-configuration was
// looked for and none was found.
std::vector<std::string> fixed_proxies(const UserProxySettings& settings, const UrlParts& target) {
    if (settings.proxy.empty() || bypasses_proxy(settings.bypass, target.host)) return {};
    return proxies_from_list(settings.proxy, target.scheme);
}

// The same proxies in any order give the same text.
std::string set_key(std::vector<std::string> proxies) {
    std::sort(proxies.begin(), proxies.end());
    std::string key;
    for (const std::string& p : proxies) key += p + '\n';
    return key;
}

}  // namespace

struct ProxyResolver::State {
    struct Entry {
        std::optional<AutoProxyAnswer> answer;  // empty until the first look-up ends
        Clock::time_point first_asked{};        // when the first look-up was started
        Clock::time_point refresh_at{};         // when the answer is looked up again
        // Since when refreshes have found nothing while `answer` still
        // holds the last good one.
        std::optional<Clock::time_point> failing_since;
        bool looking_up = false;
    };

    LookUp look_up;
    Now now;
    Timing timing;
    std::function<void()> waiting;

    std::mutex mutex;
    std::condition_variable answered;
    UserProxySettings settings;                // those the entries were made under
    std::map<std::string, Entry> entries;      // by scheme and host
    std::map<std::string, std::string> first;  // the proxy that carried, by set_key of its list

    // Under the lock. Anything known under other settings is of no use now,
    // and whoever waits for a look-up under the old ones stops waiting.
    void settings_seen(const UserProxySettings& current) {
        if (current == settings) return;
        settings = current;
        entries.clear();
        first.clear();
        answered.notify_all();
    }

    // Under the lock: starts a look-up for the entry unless one is running.
    static void start(const std::shared_ptr<State>& self, const std::string& key, const std::string& url) {
        Entry& entry = self->entries[key];
        if (entry.looking_up) return;
        if (!entry.answer && entry.first_asked == Clock::time_point{}) entry.first_asked = self->now();
        entry.looking_up = true;
        ++g_look_ups_running;
        try {
            std::thread([state = std::shared_ptr<State>(self), key, url, settings = self->settings]() mutable {
                prepare_thread_for_crash_trace();
                state->run(key, url, settings);
                state.reset();  // the state may go with it; only then is the thread done
                --g_look_ups_running;
            }).detach();
        } catch (...) {
            // No thread to be had: the fixed settings apply until one is.
            --g_look_ups_running;
            entry.looking_up = false;
        }
    }

    // Under the lock: a refresh is due, or the entry has never been asked for.
    bool due(const Entry& entry) const { return !entry.answer || now() >= entry.refresh_at; }

    // Under the lock: at `at`, the last good answer has been failing for too long.
    bool failed_for_too_long(const Entry& entry, Clock::time_point at) const {
        return entry.failing_since && at - *entry.failing_since >= timing.kept_after_failure;
    }

    void run(const std::string& key, const std::string& url, const UserProxySettings& asked) {
        AutoProxyAnswer answer;
        try {
            answer = look_up(asked, url);
        } catch (...) {
            answer = std::nullopt;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // The settings changed while it ran: the answer belongs to no entry.
        if (asked != settings) return;
        Entry& entry = entries[key];
        entry.looking_up = false;
        const Clock::time_point at = now();
        const bool had_good_answer = entry.answer && *entry.answer;
        if (!answer && had_good_answer) {
            if (!entry.failing_since) entry.failing_since = at;
            if (!failed_for_too_long(entry, at)) {
                entry.refresh_at = at + timing.retry_after_failure;
                answered.notify_all();
                return;
            }
        }
        if (had_good_answer && *entry.answer != answer) first.erase(set_key(**entry.answer));
        entry.answer = std::move(answer);
        entry.refresh_at = at + timing.fresh_for;
        entry.failing_since.reset();
        answered.notify_all();
    }

    // Under the lock: the proxy that carried a request comes first.
    std::vector<std::string> ordered(std::vector<std::string> proxies) const {
        if (proxies.size() < 2) return proxies;
        const auto it = first.find(set_key(proxies));
        if (it == first.end()) return proxies;
        const auto pos = std::find(proxies.begin(), proxies.end(), it->second);
        if (pos != proxies.end()) std::rotate(proxies.begin(), pos, pos + 1);
        return proxies;
    }
};

ProxyResolver::ProxyResolver(LookUp look_up, Now now, Timing timing, std::function<void()> waiting)
    : state_(std::make_shared<State>()) {
    state_->look_up = std::move(look_up);
    state_->waiting = std::move(waiting);
    state_->now = std::move(now);
    state_->timing = timing;
}

// Look-ups still running hold the state and end on their own.
ProxyResolver::~ProxyResolver() = default;

std::vector<std::string> ProxyResolver::proxies_for(const UserProxySettings& settings, const std::string& url) {
    try {
        const UrlParts target = scheme_and_host(url);
        std::unique_lock<std::mutex> lock(state_->mutex);
        State& s = *state_;
        s.settings_seen(settings);
        if (!settings.uses_auto_configuration()) return s.ordered(fixed_proxies(settings, target));

        const std::string key = target.scheme + "://" + target.host;
        State::Entry* entry = &s.entries[key];
        if (s.due(*entry)) State::start(state_, key, url);
        if (!entry->answer) {
            // Whoever asks while the first look-up runs waits for the same
            // one, and all of them together not for long: a network without
            // any auto-configuration can take many seconds to say so.
            const auto left = entry->first_asked + s.timing.first_answer_wait - s.now();
            if (left > Clock::duration::zero()) {
                if (s.waiting) s.waiting();
                s.answered.wait_for(lock, left, [&] {
                    return s.settings != settings || s.entries[key].answer.has_value();
                });
            }
            if (s.settings != settings) return fixed_proxies(settings, target);
            entry = &s.entries[key];
        }
        if (!entry->answer || !*entry->answer || s.failed_for_too_long(*entry, s.now()))
            return s.ordered(fixed_proxies(settings, target));
        return s.ordered(**entry->answer);
    } catch (...) {
        return fixed_proxies(settings, scheme_and_host(url));
    }
}

void ProxyResolver::prepare(const UserProxySettings& settings, const std::string& url) {
    try {
        if (!settings.uses_auto_configuration()) return;
        const UrlParts target = scheme_and_host(url);
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->settings_seen(settings);
        const std::string key = target.scheme + "://" + target.host;
        if (state_->due(state_->entries[key])) State::start(state_, key, url);
    } catch (...) {
        // The request looks it up itself.
    }
}

int background_threads_running() { return g_look_ups_running.load(); }

void ProxyResolver::carried(const std::vector<std::string>& offered, const std::string& proxy) {
    if (offered.size() < 2) return;
    try {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->first[set_key(offered)] = proxy;
    } catch (...) {
        // Then the list's own order stays.
    }
}

}  // namespace platform
