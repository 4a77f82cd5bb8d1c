// The X11 half of the toolkit-side functions: Qt's xcb connection and its
// view of the compositing manager.
#include "platform/platform.h"

#include <QX11Info>

namespace platform {

void use_toolkit_display() {
    // Key grabs must be made on the connection whose events Qt's loop reads.
    if (QX11Info::isPlatformX11()) set_native_display(QX11Info::connection());
}

bool compositing_available() {
    if (!QX11Info::isPlatformX11()) return true;
    return QX11Info::isCompositingManagerRunning();
}

bool toolkit_flag_refuses_focus() {
    return true;
}

bool floating_windows_bypass_manager() {
    // The platform is decided before the application object exists; the
    // session is what keep_toolkit_on_x11 looked at then.
    return QX11Info::isPlatformX11() && session_limits_note().has_value();
}

}  // namespace platform
