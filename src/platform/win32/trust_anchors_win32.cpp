#include "platform/platform.h"

#if KELVANE_TEST_TRUST_ANCHORS
#include "platform/win32/wide.h"
#endif

namespace platform {

TrustAnchors trust_anchors() {
    TrustAnchors anchors;
#if KELVANE_TEST_TRUST_ANCHORS
    // Test builds only: Wine's TLS checks no chain by itself, so the tests
    // hand libcurl the test CA to check it. A program that ships must never
    // let a variable replace the system's store. libcurl takes UTF-8 file
    // names on Windows.
    anchors.bundle_file = narrow(environment_variable(L"KELVANE_TEST_CA_BUNDLE"));
#endif
    return anchors;
}

}  // namespace platform
