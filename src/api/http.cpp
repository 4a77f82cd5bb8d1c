#include "api/http.h"

#include "api/constants.h"
#include "api/errors.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kelvane {

namespace {

std::atomic<int> g_timeout_override{0};

long time_limit() {
    const int t = g_timeout_override.load();
    return t > 0 ? t : TIMEOUT;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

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

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// libcurl itself reads none of the usual CA variables (only the curl tool
// does), so they are applied here, in the tool's order.
void apply_ca_environment(CURL* c) {
    if (const char* bundle = env("CURL_CA_BUNDLE")) {
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
        return;
    }
    if (const char* dir = env("SSL_CERT_DIR")) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    if (const char* file = env("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, file);
}

}  // namespace

void set_timeout_for_testing(int seconds) { g_timeout_override.store(seconds); }

HttpResponse http_post(const std::string& url, const std::vector<std::string>& headers,
                       const std::string& body) {
    global_init();
    EasyPtr easy(curl_easy_init());
    if (!easy) throw HttpClientError("无法创建网络请求（libcurl 初始化失败）");
    CURL* c = easy.get();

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
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limit);
    // Less than one byte per second over a whole limit: the wait timed out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limit);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    apply_ca_environment(c);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // A declared length beyond the limit is refused before any body byte.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES));

    const CURLcode code = curl_easy_perform(c);
    if (sink.too_big || code == CURLE_FILESIZE_EXCEEDED) throw_too_big();
    if (code != CURLE_OK) {
        // Never the request's headers: they carry the API key.
        std::string text = curl_easy_strerror(code);
        if (error_buffer[0]) text += std::string(": ") + error_buffer;
        throw HttpClientError(text);
    }
    HttpResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    const char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type) response.content_type = content_type;
    response.body = std::move(sink.body);
    return response;
}

}  // namespace kelvane
