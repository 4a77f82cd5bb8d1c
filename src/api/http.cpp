#include "api/http.h"

#include "api/constants.h"
#include "api/errors.h"
#include "api/user_info.h"
#include "base/road_marks.h"
#include "platform/platform.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_timeout_override{0};

std::mutex g_proxy_source_mutex;
std::function<std::optional<std::vector<std::string>>(const std::string&)> g_proxy_source;

std::optional<std::vector<std::string>> system_proxies(const std::string& url) {
    {
        std::lock_guard<std::mutex> lock(g_proxy_source_mutex);
        if (g_proxy_source) return g_proxy_source(url);
    }
    return platform::system_proxies_for(url);
}

long time_limit() {
    const int t = g_timeout_override.load();
    return t > 0 ? t : TIMEOUT;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// Name lookups and TLS sessions, shared by every request and connection
// test of the run; libcurl locks each kind through these. Connections are
// not shared: libcurl does not support one connection cache used by threads
// at the same time, and a question, a pre-connect and connection tests do
// overlap. Each pooled client keeps its own connections instead.
class SharedCache {
public:
    SharedCache() : share_(curl_share_init()) {
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCache::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCache::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    CURLSH* handle() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SharedCache*>(user)->mutexes_[slot(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<SharedCache*>(user)->mutexes_[slot(data)].unlock();
    }
    static std::size_t slot(curl_lock_data data) {
        const auto i = static_cast<std::size_t>(data);
        return i < CURL_LOCK_DATA_LAST ? i : 0;
    }

    CURLSH* share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Never destroyed: an abandoned question may still be using it at exit.
SharedCache& shared_cache() {
    static SharedCache* cache = new SharedCache;
    return *cache;
}

// "scheme://host:port" of url, "" when it does not parse.
std::string origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return "";
    std::string origin;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = std::string(scheme) + "://" + host + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return origin;
}

// Clients (easy handles) kept between requests. Each keeps the trust
// anchors it parsed (libcurl's CA cache lives with the client) and the
// connections it opened (they survive curl_easy_reset), so reusing clients
// is what makes that parse a one-off and lets a later question go out on
// the connection of the one before. A request takes the client that last
// went to its host, and to a host that is being pre-connected waits for
// that client rather than parsing again.
class ClientPool {
public:
    CURL* take(const std::string& origin) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Bounded: a pre-connect that hangs must not hold the request longer
        // than doing the work itself would.
        cv_.wait_for(lock, kWaitForPreconnect, [&] { return connecting_[origin] == 0 || !idle_.empty(); });
        return take_locked(origin);
    }

    CURL* take_for_preconnect(const std::string& origin) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connecting_[origin];
        last_done_[origin] = Clock::now();
        return take_locked(origin);
    }

    void give_back(CURL* c, const std::string& origin, bool preconnected, bool succeeded) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (preconnected && --connecting_[origin] <= 0) connecting_.erase(origin);
            if (succeeded && !preconnected) last_done_[origin] = Clock::now();
            if (c && idle_.size() < kKept) {
                idle_.push_back({c, origin});
                c = nullptr;
            }
        }
        cv_.notify_all();
        if (c) curl_easy_cleanup(c);
    }

    // True when a request to origin finished (or a pre-connect started) so
    // recently that its connection, or the pre-connect's work, is most likely
    // still there.
    bool recently_used(const std::string& origin) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = last_done_.find(origin);
        return it != last_done_.end() && Clock::now() - it->second < kKeptConnection;
    }

private:
    struct Idle {
        CURL* client;
        std::string origin;  // of its last request: where its connection goes
    };

    // The latest client that went to origin, else the latest one.
    CURL* take_locked(const std::string& origin) {
        if (idle_.empty()) return curl_easy_init();
        auto it = idle_.end() - 1;
        for (auto i = idle_.rbegin(); i != idle_.rend(); ++i) {
            if (i->origin == origin) {
                it = std::next(i).base();
                break;
            }
        }
        CURL* c = it->client;
        idle_.erase(it);
        return c;
    }

    // A question, a pre-connect and a connection test at once is the most
    // this program does.
    static constexpr std::size_t kKept = 3;
    static constexpr auto kWaitForPreconnect = std::chrono::seconds(5);
    // Servers commonly keep idle connections for a minute or more.
    static constexpr auto kKeptConnection = std::chrono::seconds(30);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Idle> idle_;
    std::map<std::string, int> connecting_;
    std::map<std::string, Clock::time_point> last_done_;
};

ClientPool& client_pool() {
    static ClientPool* pool = new ClientPool;
    return *pool;
}

// A client taken from the pool and returned when the lease ends.
class Lease {
public:
    Lease(std::string origin, bool preconnect) : origin_(std::move(origin)), preconnect_(preconnect) {
        c_ = preconnect ? client_pool().take_for_preconnect(origin_) : client_pool().take(origin_);
        if (c_) curl_easy_reset(c_);
    }
    ~Lease() { client_pool().give_back(c_, origin_, preconnect_, succeeded_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* get() const { return c_; }
    void succeeded() { succeeded_ = true; }

private:
    std::string origin_;
    bool preconnect_;
    bool succeeded_ = false;
    CURL* c_ = nullptr;
};

// The body as it arrives (decompressed), up to MAX_REPLY_BYTES.
struct BodySink {
    std::string body;
    bool too_big = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (n > MAX_REPLY_BYTES - sink->body.size()) {
        sink->too_big = true;
        return 0;  // anything but n makes libcurl abort the transfer
    }
    sink->body.append(data, n);
    return n;
}

[[noreturn]] void throw_too_big() {
    throw ApiError("服务商的回复过大（超过 " + std::to_string(MAX_REPLY_BYTES >> 20) +
                   " MiB），已放弃");
}

bool is_readable_file(const char* path) {
    std::FILE* f = path && *path ? std::fopen(path, "rb") : nullptr;
    if (f) std::fclose(f);
    return f != nullptr;
}

void apply_trust_anchors(CURL* c) {
    const platform::TrustAnchors anchors = platform::trust_anchors();
    if (!anchors.bundle_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, anchors.bundle_file.c_str());
    if (!anchors.folder.empty()) {
        curl_easy_setopt(c, CURLOPT_CAPATH, anchors.folder.c_str());
        return;
    }
    // libcurl keeps the parsed anchors for the client's later handshakes
    // only when they come from a file alone; parsing a system bundle takes
    // tens of milliseconds, paid again by every new connection otherwise.
    // The folder some builds add by default (Debian's /etc/ssl/certs) holds
    // the anchors of their default bundle.
    char* default_bundle = nullptr;
    curl_easy_getinfo(c, CURLINFO_CAINFO, &default_bundle);
    if (!anchors.bundle_file.empty() || is_readable_file(default_bundle))
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
}

// What a request and a pre-connect to the same URL have in common, so that
// the pre-connect's work (and the request's connection) fits the request.
void apply_connection_options(CURL* c, const std::string& url, char* error_buffer) {
    const long limit = time_limit();
    curl_easy_setopt(c, CURLOPT_SHARE, shared_cache().handle());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limit);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Windows' TLS refuses every server whose revocation it cannot check
    // (behind HTTPS scanning, a re-signing proxy, or a network that blocks
    // the revocation lists); browsers there go on, and so does this. A
    // certificate known to be revoked is still refused. Other TLS
    // back-ends ignore the flag.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    apply_trust_anchors(c);
    // A proxy that asks for a sign-in gets the user's own where it takes
    // Negotiate or NTLM (Windows' single sign-on; the empty name and
    // password ask for it), as browsers do. A name and password written in
    // the proxy's URL go first, also by Basic or Digest. Nothing is sent
    // before the proxy asks.
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_DIGEST | CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, ":");
}

// A proxy of a list that drops what is sent to it (a router that discards
// packets) is given this long to connect before the next one is tried.
constexpr long kConnectLimitBeforeTheLastProxyMs = 10000;

// True when a transfer that failed sent nothing anywhere, so another
// proxy may carry it: the proxy refused or could not be found, or its
// TCP connection never completed in the time allowed.
bool nothing_sent(CURL* c, CURLcode code) {
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY) return true;
    if (code != CURLE_OPERATION_TIMEDOUT) return false;
    curl_off_t connected_after = 0;
    return curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_after) == CURLE_OK && connected_after == 0;
}

// Performs the transfer set up on c over the way the system's settings
// give: libcurl's own choice from the environment, a direct connection, or
// the first of the system's proxies that can be connected to (nothing has
// been sent through one that cannot). Every proxy but the last gets the
// shorter connect limit above. The proxy that carried it is remembered for
// the next requests.
CURLcode perform_over_system_route(CURL* c, const std::optional<std::vector<std::string>>& proxies,
                                   char* error_buffer) {
    if (!proxies) return curl_easy_perform(c);
    // The system's bypass list has decided already; a NO_PROXY variable set
    // for other programs must not undo that.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (proxies->empty()) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        return curl_easy_perform(c);
    }
    const long limit_ms = time_limit() * 1000;
    CURLcode code = CURLE_OK;
    for (std::size_t i = 0; i < proxies->size(); ++i) {
        const std::string& proxy = (*proxies)[i];
        const bool last = i + 1 == proxies->size();
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         last ? limit_ms : std::min(limit_ms, kConnectLimitBeforeTheLastProxyMs));
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
        error_buffer[0] = '\0';
        code = curl_easy_perform(c);
        if (code == CURLE_OK) platform::system_proxy_carried(*proxies, proxy);
        if (!nothing_sent(c, code)) break;
    }
    return code;
}

// Every URL libcurl may quote in an error: the request's, the proxies
// handed to it, and those of the variables it reads itself.
std::vector<std::string> urls_seen(const std::string& url, const std::optional<std::vector<std::string>>& proxies) {
    std::vector<std::string> urls{url};
    if (proxies) urls.insert(urls.end(), proxies->begin(), proxies->end());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* value = std::getenv(name); value && *value) urls.emplace_back(value);
    return urls;
}

// libcurl's own timers of the transfer just made, as road marks.
void mark_transfer_steps([[maybe_unused]] CURL* c) {
#if KELVANE_ROAD_MARKS
    curl_off_t total = 0;
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
    const std::pair<CURLINFO, const char*> steps[] = {
        {CURLINFO_CONNECT_TIME_T, "request: connected"},
        {CURLINFO_APPCONNECT_TIME_T, "request: TLS ready"},
        {CURLINFO_PRETRANSFER_TIME_T, "request: sending"},
        {CURLINFO_STARTTRANSFER_TIME_T, "request: first reply byte"}};
    road::mark_earlier("request: transfer begins", total);
    for (const auto& [info, step] : steps) {
        curl_off_t at = 0;
        if (curl_easy_getinfo(c, info, &at) == CURLE_OK && at > 0) road::mark_earlier(step, total - at);
    }
    road::mark("request: reply read");
#endif
}

}  // namespace

void set_timeout_for_testing(int seconds) { g_timeout_override.store(seconds); }

void set_system_proxies_for_testing(
    std::function<std::optional<std::vector<std::string>>(const std::string& url)> source) {
    std::lock_guard<std::mutex> lock(g_proxy_source_mutex);
    g_proxy_source = std::move(source);
}

void warm_up_http() {
    global_init();
    shared_cache();
    Lease lease("", false);  // a client made now is one less to make later
}

void preconnect(const std::string& url) {
    try {
        global_init();
        const std::string origin = origin_of(url);
        if (origin.empty() || client_pool().recently_used(origin)) return;
        Lease lease(origin, true);
        road::mark("pre-connect: client taken");
        CURL* c = lease.get();
        if (!c) return;
        char error_buffer[CURL_ERROR_SIZE] = {};
        apply_connection_options(c, url, error_buffer);
        // Connect only, and close at once: libcurl never lends a
        // connect-only connection to a later request, so what is kept is
        // the work around it (lookup, trust anchors, TLS session).
        curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        perform_over_system_route(c, system_proxies(url), error_buffer);
        road::mark("pre-connect: connected");
        // The client outlives this frame in the pool.
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    } catch (...) {
        // Nothing the user would see: the request does the same work itself.
    }
}

HttpResponse http_post(const std::string& url, const std::vector<std::string>& headers,
                       const std::string& body) {
    global_init();
    // The route first: its wait for proxy detection is one bound shared
    // with a pre-connect that started it, whatever the pool's wait for
    // that pre-connect's client takes.
    const std::optional<std::vector<std::string>> proxies = system_proxies(url);
    road::mark("request: waiting for a client");
    Lease lease(origin_of(url), false);
    road::mark("request: client taken");
    CURL* c = lease.get();
    if (!c) throw HttpClientError("无法创建网络请求（libcurl 初始化失败）");

    ListPtr header_list;
    for (const std::string& h : headers) {
        curl_slist* grown = curl_slist_append(header_list.get(), h.c_str());
        if (!grown) throw HttpClientError("内存不足");
        header_list.release();
        header_list.reset(grown);
    }
    // Large multi-image bodies would otherwise wait for "100 Continue".
    if (curl_slist* grown = curl_slist_append(header_list.get(), "Expect:")) {
        header_list.release();
        header_list.reset(grown);
    }

    BodySink sink;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const long limit = time_limit();
    apply_connection_options(c, url, error_buffer);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Less than one byte per second over a whole limit: the wait timed out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limit);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // A declared length beyond the limit is refused before any body byte.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES));

    const CURLcode code = perform_over_system_route(c, proxies, error_buffer);
    mark_transfer_steps(c);
    // The client goes back to the pool holding nothing of this request.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    if (sink.too_big || code == CURLE_FILESIZE_EXCEEDED) throw_too_big();
    if (code != CURLE_OK) {
        // Never the request's headers: they carry the API key.
        std::string text = curl_easy_strerror(code);
        if (error_buffer[0]) text += std::string(": ") + error_buffer;
        throw HttpClientError(without_user_info(text, urls_seen(url, proxies)));
    }
    lease.succeeded();
    HttpResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    const char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type) response.content_type = content_type;
    response.body = std::move(sink.body);
    return response;
}

}  // namespace kelvane
