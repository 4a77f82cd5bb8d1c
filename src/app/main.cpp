#include "app/app.h"
#include "app/single_instance.h"
#include "base/data_folders.h"
#include "config/config.h"
#include "platform/platform.h"

#include <string>

int main(int argc, char** argv) {
    platform::restrict_library_search();
    // Before any Qt object exists, the second instance's box included: that
    // box would otherwise load the OpenGL stack just to say it is running.
    platform::avoid_opengl_stack();
    // The hotkeys and the capture are X11's: on a Wayland session the
    // toolkit must not take its Wayland plugin.
    platform::keep_toolkit_on_x11();
    // The instance check comes before any window, file or thread of ours
    // (only the three process settings above precede it), and the DPI
    // declaration before any Qt object or window exists.
    if (!kelvane::ensure_single_instance(argc, argv)) return 0;
    platform::enable_dpi_awareness();
    // A crash on a machine we never see leaves a line in debug.log (and on
    // Windows a small dump) that the user can send.
    const std::string data = kelvane::data_dir() + platform::path_separator();
    platform::install_crash_trace(data + "debug.log", data + "crash");
    kelvane::App app(argc, argv);
    const int status = app.exec();
    // A question still in flight is abandoned: the process ends inside
    // finish, without tearing down anything its thread may still use.
    return app.finish(status);
}
