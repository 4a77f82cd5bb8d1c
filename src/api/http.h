// One blocking HTTP(S) POST with libcurl, on the calling thread.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// A transport failure (no connection, name resolution, TLS, time-out); the
// text is libcurl's own.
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
// Certificates are verified; CURL_CA_BUNDLE or else SSL_CERT_FILE /
// SSL_CERT_DIR name other trust anchors. Throws HttpClientError; ApiError
// when the reply's body would exceed MAX_REPLY_BYTES.
HttpResponse http_post(const std::string& url, const std::vector<std::string>& headers,
                       const std::string& body);

// Tests only: the time limit in seconds (<= 0 restores TIMEOUT).
void set_timeout_for_testing(int seconds);

}  // namespace kelvane
