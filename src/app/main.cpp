#include "api/background.h"
#include "app/app.h"
#include "app/single_instance.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // The instance check comes before anything else, and the DPI declaration
    // before any Qt object or window exists.
    if (!kelvane::ensure_single_instance(argc, argv)) return 0;
    platform::enable_dpi_awareness();
    platform::avoid_opengl_stack();
    kelvane::App app(argc, argv);
    const int status = app.exec();
    // A question still in flight is abandoned: end the process here, without
    // tearing down anything its thread may still be using.
    if (kelvane::detached_jobs_running() > 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
