// Under Wine a Windows program cannot start the Linux server itself: the
// runner (tests/wine/wine-run.sh) starts a fresh one for each test program
// and passes its address in KELVANE_FAKE_PROVIDER_URL. Plain HTTP only.
#include "fake_provider/fake_provider_process.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kelvane::test {

void FakeProvider::make_certs(const std::filesystem::path&) {
    throw std::runtime_error("fake provider: no test certificates under Wine");
}

FakeProvider::FakeProvider(const std::filesystem::path& tls_dir) : tls_dir_(tls_dir) {
    if (!tls_dir.empty()) throw std::runtime_error("fake provider: HTTPS is not offered under Wine");
    const char* url = std::getenv("KELVANE_FAKE_PROVIDER_URL");
    const std::string prefix = "http://127.0.0.1:";
    if (!url || std::string(url).rfind(prefix, 0) != 0)
        throw std::runtime_error("fake provider: KELVANE_FAKE_PROVIDER_URL is not set (run under tests/wine/wine-run.sh)");
    port_ = std::stoi(std::string(url).substr(prefix.size()));
    // One server serves the whole program: each fixture starts from a clean one.
    clear_rules();
    clear_requests();
}

FakeProvider::~FakeProvider() = default;

}  // namespace kelvane::test
