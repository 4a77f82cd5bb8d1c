#include "platform/platform.h"

namespace platform {

// On X11 the toolkit's own flags (show without activating, never accept
// focus) keep the window out of the focus chain; there is no extra style.
bool make_non_activating(std::uintptr_t) {
    return false;
}

bool refuse_click_activation(const char*, void*, long*) {
    return false;
}

}  // namespace platform
