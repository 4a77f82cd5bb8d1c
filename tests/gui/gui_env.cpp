// One QApplication for the whole test program, set up as the program sets
// itself up: the interface font resolved the same way, and no OpenGL
// integration, so the pixels tested are the ones users see.
#include "platform/platform.h"
#include "windows/fonts.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "kelvane-gui-tests";
        static char* argv[] = {name, nullptr};
        platform::avoid_opengl_stack();
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        kelvane::install_font_fallbacks();
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
