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

bool floating_windows_bypass_manager() {
    return false;
}

std::optional<std::string> offer_session_trigger(std::function<void()>, std::function<void()>) {
    return std::nullopt;  // the hotkeys reach the program whatever has the focus
}

std::optional<BgrxPixels> desktop_screenshot(int) {
    return std::nullopt;
}

std::optional<std::string> offer_global_shortcuts(const std::string&, const std::string&, std::function<void()>,
                                                  std::function<void()>, std::function<void(const std::string&)>) {
    return std::nullopt;
}

std::string portal_trigger_of(const std::string&) {
    return {};
}

}  // namespace platform
