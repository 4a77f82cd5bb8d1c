#include "platform/platform.h"

#include <windows.h>

#include <cstring>

namespace platform {

bool make_non_activating(std::uintptr_t native_window) {
    HWND hwnd = reinterpret_cast<HWND>(native_window);
    // Both calls return 0 for a legitimate empty style as well as on
    // failure; only the last error tells them apart.
    SetLastError(ERROR_SUCCESS);
    const LONG style = GetWindowLongW(hwnd, GWL_EXSTYLE);
    if (style == 0 && GetLastError() != ERROR_SUCCESS) return false;
    if (style & WS_EX_NOACTIVATE) return false;  // already set: write nothing

    SetLastError(ERROR_SUCCESS);
    const LONG previous = SetWindowLongW(hwnd, GWL_EXSTYLE, style | WS_EX_NOACTIVATE);
    return previous != 0 || GetLastError() == ERROR_SUCCESS;
}

bool refuse_click_activation(const char* event_type, void* message, long* result) {
    if (!event_type || !message || !result || std::strcmp(event_type, "windows_generic_MSG") != 0) return false;
    if (static_cast<const MSG*>(message)->message != WM_MOUSEACTIVATE) return false;
    *result = MA_NOACTIVATE;
    return true;
}

}  // namespace platform
