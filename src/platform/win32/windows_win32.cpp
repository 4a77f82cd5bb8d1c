#include "platform/platform.h"

#include <windows.h>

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

}  // namespace platform
