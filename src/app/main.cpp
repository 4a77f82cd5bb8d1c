#include "app/app.h"
#include "app/single_instance.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform::restrict_library_search();
    // The instance check comes before anything else, and the DPI declaration
    // before any Qt object or window exists.
    if (!kelvane::ensure_single_instance(argc, argv)) return 0;
    platform::enable_dpi_awareness();
    platform::avoid_opengl_stack();
    kelvane::App app(argc, argv);
    const int status = app.exec();
    // A question still in flight is abandoned: the process ends inside
    // finish, without tearing down anything its thread may still use.
    return app.finish(status);
}
