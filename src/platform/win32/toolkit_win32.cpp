// The Windows half of the toolkit-side functions: hotkeys bind to the
// thread, the desktop window manager always composes, and non-activation
// comes from the window's extended style.
#include "platform/platform.h"

namespace platform {

void use_toolkit_display() {}

bool compositing_available() {
    return true;
}

bool toolkit_flag_refuses_focus() {
    return false;
}

}  // namespace platform
