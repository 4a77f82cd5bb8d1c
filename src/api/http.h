// Blocking HTTP(S) POSTs with libcurl, on the calling thread, over a pool of
// clients that lives as long as the process.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// A transport failure (no connection, name resolution, TLS, time-out); the
// text is libcurl's own, less the names and passwords of any URL in it.
class HttpClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpResponse {
    long status = 0;
    std::string content_type;  // the Content-Type header's value; "" when none
    std::string body;
};

// POSTs body to url (http or https only) with the given header lines.
// Connecting, and every wait for data, may each take up to the time limit
// (TIMEOUT unless a test shortened it); there is no limit on the whole.
// Certificates are verified against the trust anchors the platform names
// (on Linux CURL_CA_BUNDLE, else SSL_CERT_FILE / SSL_CERT_DIR; on Windows
// the system store). The system's proxy settings apply where the platform
// has any; of a list of proxies, one that refuses or never answers the
// connection gives way to the next. Throws HttpClientError; ApiError
// when the reply's body would exceed MAX_REPLY_BYTES.
//
// Every request of the process shares one cache of name lookups and TLS
// sessions; each pooled client keeps its connections and the trust anchors
// it parsed, and a request takes the client that last went to its host: a
// question after the first one usually goes out on the connection the one
// before it used. A kept connection that the server has
// closed meanwhile is noticed and replaced, never reported.
HttpResponse http_post(const std::string& url, const std::vector<std::string>& headers,
                       const std::string& body);

// Connects to url's host (name lookup, TCP, TLS with the trust anchors
// loaded), sends nothing and closes again, so that a request soon after
// finds all of that ready. Skipped when a request to that host finished a
// moment ago (its connection is kept). Blocks; never throws: a failure
// here only means the request will do that work itself.
void preconnect(const std::string& url);

// libcurl's global state, the shared cache and one ready client.
// Cheap after the first call; never throws.
void warm_up_http();

// Tests only: the time limit in seconds (<= 0 restores TIMEOUT).
void set_timeout_for_testing(int seconds);

// Tests only: where requests learn the system's proxies for a URL, in
// place of the platform's settings (an empty function restores them).
void set_system_proxies_for_testing(
    std::function<std::optional<std::vector<std::string>>(const std::string& url)> source);

}  // namespace kelvane
