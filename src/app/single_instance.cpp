#include "app/single_instance.h"

#include "platform/platform.h"

#include <QApplication>
#include <QMessageBox>

namespace kelvane {

namespace {
constexpr char kTitle[] = "Kelvane";
constexpr char kAlreadyRunning[] = "Kelvane已在运行（托盘orvid图标）。";
}  // namespace

bool ensure_single_instance(int& argc, char** argv) {
    if (platform::acquire_single_instance()) return true;
    if (!platform::show_native_message_box(kTitle, kAlreadyRunning)) {
        // No toolkit-free box on this system: a short-lived application
        // object shows the same plain box.
        QApplication box_app(argc, argv);
        _already_running_box()->exec();
    }
    return false;
}

std::unique_ptr<QMessageBox> _already_running_box() {
    return std::make_unique<QMessageBox>(QMessageBox::NoIcon, QString::fromUtf8(kTitle),
                                         QString::fromUtf8(kAlreadyRunning), QMessageBox::Ok);
}

}  // namespace kelvane
