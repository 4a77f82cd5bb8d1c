#pragma once

#include <memory>

class QMessageBox;

namespace kelvane {

// True when this is the only instance in the session (per user and display
// on X11). Otherwise tells the user that one already runs, waits until the
// box is dismissed, and returns false.
bool ensure_single_instance(int& argc, char** argv);

// The box that says so where the system has no plain box of its own (X11):
// title, text, one OK button, no icon. Needs an application object.
std::unique_ptr<QMessageBox> _already_running_box();

}  // namespace kelvane
