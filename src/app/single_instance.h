#pragma once

namespace kelvane {

// True when this is the only instance in the session (per user and display
// on X11). Otherwise tells the user that one already runs, waits until the
// box is dismissed, and returns false.
bool ensure_single_instance(int& argc, char** argv);

}  // namespace kelvane
