// Which proxies carry a request: the fixed settings read every time, the
// auto-configuration's answers kept, shared, refreshed and waited for only
// so long. The look-up is a fake that the test opens and closes.
#include "platform/proxy_resolver.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::AutoProxyAnswer;
using platform::ProxyResolver;
using platform::UserProxySettings;
using Clock = ProxyResolver::Clock;
using namespace std::chrono_literals;

// Only ends a hung test; every wait below is for a state.
constexpr auto kCeiling = 60s;

// A look-up that answers what it is told, when it is let through, and
// counts who asked; and a clock that moves only when told.
class FakeNetwork {
public:
    AutoProxyAnswer look_up(const UserProxySettings& settings, const std::string& url) {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_.push_back(settings.script_url + " " + url);
        look_up_threads_.insert(std::this_thread::get_id());
        changed_.notify_all();
        changed_.wait_for(lock, kCeiling, [&] { return open_; });
        return answer_;
    }
    // The look-up's own thread reads the clock once, under the resolver's
    // lock, as it stores what it found: that read counts the look-up as
    // stored, and whoever asks next finds it in place.
    Clock::time_point now() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (look_up_threads_.count(std::this_thread::get_id())) {
            ++stored_;
            changed_.notify_all();
        }
        return now_.load();
    }
    bool wait_for_stored(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kCeiling, [&] { return stored_ >= n; });
    }

    void answer(AutoProxyAnswer a) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(a);
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void let_through() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void advance(Clock::duration d) { now_ = now_.load() + d; }
    void note_waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
    }

    std::size_t look_ups() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_.size();
    }
    bool wait_for_look_ups(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kCeiling, [&] { return asked_.size() >= n; });
    }
    int waited() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }
    bool wait_for_waiting(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kCeiling, [&] { return waiting_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;
    AutoProxyAnswer answer_;
    bool open_ = true;
    int waiting_ = 0;
    std::set<std::thread::id> look_up_threads_;
    std::size_t stored_ = 0;
    std::atomic<Clock::time_point> now_{Clock::time_point{} + 1h};
};

class Resolver : public ::testing::Test {
protected:
    explicit Resolver(std::chrono::milliseconds first_answer_wait = kCeiling * 2) {
        timing.first_answer_wait = first_answer_wait;
        make();
    }
    // A look-up still held ends on its own; the fake lives as long as it.
    ~Resolver() override { network.let_through(); }

    void make() {
        std::shared_ptr<FakeNetwork> net = shared_network;
        resolver = std::make_unique<ProxyResolver>(
            [net](const UserProxySettings& s, const std::string& url) { return net->look_up(s, url); },
            [net] { return net->now(); }, timing, [net] { net->note_waiting(); });
    }
    std::vector<std::string> ask(const std::string& url = "https://api.example.com/v1/chat/completions") {
        return resolver->proxies_for(settings, url);
    }

    std::shared_ptr<FakeNetwork> shared_network = std::make_shared<FakeNetwork>();
    FakeNetwork& network = *shared_network;
    ProxyResolver::Timing timing;
    UserProxySettings settings{true, "http://wpad.corp/proxy.pac", "", ""};
    std::unique_ptr<ProxyResolver> resolver;
};

using Proxies = std::vector<std::string>;
const Proxies kScripted{"http://script.proxy:8080"};

TEST(FixedSettings, AreReadForEveryRequest) {
    // The same host asked again after each change: nothing of the earlier
    // answer may linger (a proxy client that quits switches its proxy off).
    ProxyResolver resolver([](const UserProxySettings&, const std::string&) -> AutoProxyAnswer {
        ADD_FAILURE() << "no auto-configuration is set";
        return std::nullopt;
    }, [] { return Clock::now(); }, {});
    struct Step {
        UserProxySettings settings;
        Proxies proxies;
    };
    const Step steps[] = {
        {{false, "", "127.0.0.1:7890", ""}, {"http://127.0.0.1:7890"}},
        {{false, "", "", ""}, {}},
        {{false, "", "127.0.0.1:7890", ""}, {"http://127.0.0.1:7890"}},
        {{false, "", "127.0.0.1:7891", ""}, {"http://127.0.0.1:7891"}},
        {{false, "", "127.0.0.1:7891", "*.example.com"}, {}},
        {{false, "", "a:1;b:2", ""}, {"http://a:1", "http://b:2"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.settings.proxy + " / " + step.settings.bypass);
        EXPECT_EQ(resolver.proxies_for(step.settings, "https://api.example.com/v1"), step.proxies);
    }
}

TEST_F(Resolver, TheScriptsAnswerIsKeptPerHostAndPerSettings) {
    network.answer(kScripted);
    EXPECT_EQ(ask(), kScripted);
    EXPECT_EQ(ask(), kScripted);
    EXPECT_EQ(network.look_ups(), 1u);

    ask("https://other.example.com/v1");
    EXPECT_EQ(network.look_ups(), 2u);

    // Other settings, another answer: the kept one is not theirs.
    settings.script_url = "http://wpad.corp/other.pac";
    network.answer(Proxies{"http://other.proxy:1"});
    EXPECT_EQ(ask(), Proxies{"http://other.proxy:1"});
    EXPECT_EQ(network.look_ups(), 3u);
    settings.auto_detect = false;
    settings.script_url.clear();
    EXPECT_EQ(ask(), Proxies{});
    EXPECT_EQ(network.look_ups(), 3u);
}

TEST_F(Resolver, NoScriptFoundLeavesTheFixedSettings) {
    settings.proxy = "fixed.proxy:3128";
    settings.bypass = "*.intranet";
    network.answer(std::nullopt);
    EXPECT_EQ(ask(), Proxies{"http://fixed.proxy:3128"});
    EXPECT_EQ(ask("https://llm.intranet/v1"), Proxies{});
    // A script that says DIRECT is an answer, not an absence.
    network.answer(Proxies{});
    EXPECT_EQ(ask("https://third.example.com/v1"), Proxies{});
}

TEST_F(Resolver, TwoCallersAtOnceMakeOneLookUp) {
    network.answer(kScripted);
    network.hold();
    auto first = std::async(std::launch::async, [&] { return ask(); });
    auto second = std::async(std::launch::async, [&] { return ask(); });
    ASSERT_TRUE(network.wait_for_waiting(2)) << "the callers did not both wait";
    ASSERT_TRUE(network.wait_for_look_ups(1));
    network.let_through();
    EXPECT_EQ(first.get(), kScripted);
    EXPECT_EQ(second.get(), kScripted);
    EXPECT_EQ(network.look_ups(), 1u);
}

TEST_F(Resolver, PreparingStartsTheLookUpThatTheRequestThenWaitsFor) {
    network.answer(kScripted);
    network.hold();
    resolver->prepare(settings, "https://api.example.com/v1/chat/completions");
    ASSERT_TRUE(network.wait_for_look_ups(1));
    auto request = std::async(std::launch::async, [&] { return ask(); });
    ASSERT_TRUE(network.wait_for_waiting(1));
    network.let_through();
    EXPECT_EQ(request.get(), kScripted);
    EXPECT_EQ(network.look_ups(), 1u);
}

class ShortWait : public Resolver {
protected:
    ShortWait() : Resolver(1s) {}
};

TEST_F(ShortWait, AnExpiredAnswerIsGivenAtOnceAndRefreshedBehind) {
    network.answer(kScripted);
    EXPECT_EQ(ask(), kScripted);
    network.advance(timing.fresh_for - 1s);
    EXPECT_EQ(ask(), kScripted);
    EXPECT_EQ(network.look_ups(), 1u);

    network.advance(2s);
    const Proxies refreshed{"http://new.proxy:1"};
    network.answer(refreshed);
    network.hold();
    // Answered while the fresh look-up is held: had it waited, it would
    // have gone on without the script after a second.
    EXPECT_EQ(ask(), kScripted);
    ASSERT_TRUE(network.wait_for_look_ups(2));
    EXPECT_EQ(ask(), kScripted);  // one refresh at a time
    network.let_through();
    const auto deadline = Clock::now() + kCeiling;
    while (ask() != refreshed && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(ask(), refreshed);
    EXPECT_EQ(network.look_ups(), 2u);
}

TEST_F(ShortWait, ARequestWaitsNoLongerThanTheBoundThenGoesAsIfNoneWereFound) {
    network.answer(kScripted);
    network.hold();
    const auto start = Clock::now();
    EXPECT_EQ(ask(), Proxies{});  // direct: no fixed proxy
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited_ms, 1000);
    EXPECT_LT(waited_ms, 15000);  // loose: only a wait for the look-up itself goes past it

    // With a fixed proxy, that one, as when no script is found.
    settings.proxy = "fixed.proxy:3128";
    EXPECT_EQ(ask(), Proxies{"http://fixed.proxy:3128"});

    // The late answer is kept for the next request.
    ASSERT_TRUE(network.wait_for_look_ups(2));
    network.let_through();
    const auto deadline = Clock::now() + kCeiling;
    while (ask() != kScripted && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(ask(), kScripted);
    EXPECT_EQ(network.look_ups(), 2u);
}

TEST_F(ShortWait, TheWaitForTheFirstAnswerIsCountedFromTheFirstCaller) {
    network.answer(kScripted);
    network.hold();
    // A pre-connect at the press starts the look-up; the question comes
    // once the whole wait has passed since then: it goes on at once.
    resolver->prepare(settings, "https://api.example.com/v1/chat/completions");
    ASSERT_TRUE(network.wait_for_look_ups(1));
    network.advance(timing.first_answer_wait);
    EXPECT_EQ(ask(), Proxies{});
    EXPECT_EQ(network.waited(), 0) << "the question waited again";
    EXPECT_EQ(network.look_ups(), 1u);

    // Under other settings the bound starts afresh, from their first caller.
    settings.script_url = "http://wpad.corp/other.pac";
    network.advance(1h);
    auto second = std::async(std::launch::async, [&] { return ask(); });
    ASSERT_TRUE(network.wait_for_waiting(1));
    network.let_through();
    EXPECT_EQ(second.get(), kScripted);
}

TEST_F(Resolver, AChangeOfTheSettingsWakesWhoeverWaitsUnderTheOldOnes) {
    network.answer(kScripted);
    network.hold();
    auto waiter = std::async(std::launch::async, [&] { return ask(); });
    ASSERT_TRUE(network.wait_for_waiting(1));
    // The bound is two minutes: only the change ends this wait in time.
    const UserProxySettings fixed{false, "", "fixed.proxy:3128", ""};
    EXPECT_EQ(resolver->proxies_for(fixed, "https://api.example.com/v1"), Proxies{"http://fixed.proxy:3128"});
    ASSERT_EQ(waiter.wait_for(kCeiling / 4), std::future_status::ready) << "the waiter slept on";
    EXPECT_EQ(waiter.get(), Proxies{});
}

// A look-up may be inside the system's proxy library when the user quits:
// the quit path sees it among the threads still running.
TEST_F(Resolver, ALookUpIsCountedAsRunningUntilItsThreadEnds) {
    const auto settled = [](int n) {
        const auto deadline = Clock::now() + kCeiling;
        while (platform::background_threads_running() != n && Clock::now() < deadline) std::this_thread::yield();
        return platform::background_threads_running() == n;
    };
    ASSERT_TRUE(settled(0));
    network.hold();
    resolver->prepare(settings, "https://api.example.com/v1/chat/completions");
    resolver->prepare(settings, "https://other.example.com/v1/chat/completions");
    ASSERT_TRUE(network.wait_for_look_ups(2));
    EXPECT_EQ(platform::background_threads_running(), 2);
    network.let_through();
    EXPECT_TRUE(settled(0)) << platform::background_threads_running();
}

// A refresh that finds nothing keeps the last good answer a minute at most,
// and is tried again every 15 seconds meanwhile; a network that has really
// lost its script is then served as one without.
TEST_F(ShortWait, AFailedRefreshKeepsTheLastGoodAnswerForAShortTime) {
    settings.proxy = "fixed.proxy:3128";
    const Proxies fixed{"http://fixed.proxy:3128"};
    const Proxies renewed{"http://new.proxy:1"};
    // Asks once, then waits until `look_ups` look-ups in all have been made
    // and have stored what they found.
    auto ask_and_settle = [&](std::size_t look_ups) {
        const Proxies got = ask();
        EXPECT_TRUE(network.wait_for_look_ups(look_ups));
        EXPECT_TRUE(network.wait_for_stored(look_ups));
        EXPECT_EQ(network.look_ups(), look_ups);
        return got;
    };
    network.answer(kScripted);
    EXPECT_EQ(ask_and_settle(1), kScripted);

    network.advance(timing.fresh_for);
    network.answer(std::nullopt);
    EXPECT_EQ(ask_and_settle(2), kScripted);  // the refresh fails
    network.advance(timing.retry_after_failure - 1ms);
    EXPECT_EQ(ask_and_settle(2), kScripted);  // not retried before its time
    network.advance(1ms);
    EXPECT_EQ(ask_and_settle(3), kScripted);  // retried, fails again

    // A retry that succeeds ends the failure.
    network.answer(renewed);
    network.advance(timing.retry_after_failure);
    ask_and_settle(4);
    EXPECT_EQ(ask(), renewed);

    // Failing for good: the kept answer until a minute after the first
    // failure, not after it, even while a retry hangs.
    network.advance(timing.fresh_for);
    network.answer(std::nullopt);
    EXPECT_EQ(ask_and_settle(5), renewed);
    network.hold();
    network.advance(timing.kept_after_failure - 1ms);
    EXPECT_EQ(ask(), renewed);
    ASSERT_TRUE(network.wait_for_look_ups(6));
    network.advance(1ms);
    EXPECT_EQ(ask(), fixed);
    network.let_through();
    EXPECT_TRUE(network.wait_for_stored(6));
    EXPECT_EQ(ask(), fixed);

    // A script that is back is used again from its next answer on.
    network.answer(kScripted);
    network.advance(timing.fresh_for);
    ask_and_settle(7);
    EXPECT_EQ(ask(), kScripted);
}

TEST_F(Resolver, TheProxyThatCarriedStaysFirstUntilTheSettingsOrTheAnswerChange) {
    const Proxies list{"http://a:1", "http://b:2", "http://c:3"};
    network.answer(list);
    EXPECT_EQ(ask(), list);
    resolver->carried(list, "http://b:2");
    const Proxies b_first{"http://b:2", "http://a:1", "http://c:3"};
    EXPECT_EQ(ask(), b_first);
    resolver->carried(b_first, "http://b:2");
    EXPECT_EQ(ask(), b_first);

    // Another answer of the script: its own order again.
    const Proxies other{"http://a:1", "http://b:2"};
    network.answer(other);
    network.advance(timing.fresh_for);
    ask();
    const auto deadline = Clock::now() + kCeiling;
    while (ask() != other && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(ask(), other);

    // The fixed list works the same, and a change of the settings resets it.
    settings = {false, "", "a:1;b:2", ""};
    resolver->carried(ask(), "http://b:2");
    EXPECT_EQ(ask(), (Proxies{"http://b:2", "http://a:1"}));
    settings.bypass = "*.intranet";
    EXPECT_EQ(ask(), (Proxies{"http://a:1", "http://b:2"}));
}

}  // namespace
