#include "platform/platform.h"
#include "platform/secret_form.h"

namespace platform {

bool is_protected_secret(const std::string& text) {
    return text.rfind(kDpapiPrefix, 0) == 0 || text.rfind(kSodiumPrefix, 0) == 0;
}

}  // namespace platform
