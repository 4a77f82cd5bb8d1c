#include "platform/platform.h"

#include <cstdlib>

namespace platform {

namespace {
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}
}  // namespace

TrustAnchors trust_anchors() {
    // libcurl itself reads none of these (only the curl tool does); the
    // tool's order: its own variable first, else OpenSSL's pair.
    TrustAnchors anchors;
    if (const char* bundle = env("CURL_CA_BUNDLE")) {
        anchors.bundle_file = bundle;
        return anchors;
    }
    if (const char* file = env("SSL_CERT_FILE")) anchors.bundle_file = file;
    if (const char* dir = env("SSL_CERT_DIR")) anchors.folder = dir;
    return anchors;
}

// The desktop's proxy reaches programs as *_proxy variables, which
// libcurl reads itself.
std::optional<std::vector<std::string>> system_proxies_for(const std::string&) { return std::nullopt; }

void system_proxy_carried(const std::vector<std::string>&, const std::string&) {}

void prepare_system_proxy(const std::string&) {}

}  // namespace platform
