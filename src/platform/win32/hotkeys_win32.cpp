#include "platform/platform.h"

#include <windows.h>

namespace platform {

static_assert(HOTKEY_ALT == MOD_ALT && HOTKEY_CONTROL == MOD_CONTROL && HOTKEY_SHIFT == MOD_SHIFT &&
                  HOTKEY_WIN == MOD_WIN && HOTKEY_NO_REPEAT == MOD_NOREPEAT,
              "RegisterHotKey takes the flags as they are");

void set_native_display(void*) {
    // Hotkeys registered without a window belong to the calling thread;
    // there is no display connection to bind to.
}

bool register_hotkey(int id, unsigned modifiers, unsigned virtual_key) {
    return RegisterHotKey(nullptr, id, modifiers, virtual_key) != 0;
}

void unregister_hotkey(int id) {
    // Releasing a free id fails harmlessly; nothing to report.
    UnregisterHotKey(nullptr, id);
}

std::optional<int> hotkey_id_of(const char*, void* message) {
    // Every native event on Windows carries a MSG, whatever its type name.
    const auto* msg = static_cast<const MSG*>(message);
    if (msg == nullptr || msg->message != WM_HOTKEY) return std::nullopt;
    return static_cast<int>(msg->wParam);
}

}  // namespace platform
