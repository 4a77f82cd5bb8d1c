// Work the program never waits for: a question to a provider or a connection
// test runs on a detached thread, and quitting abandons it. The count of
// unfinished jobs tells the exit path whether tearing down is safe.
#pragma once

#include <functional>

namespace kelvane {

// Runs `job` on a new detached thread. Throws std::system_error when the
// system cannot start one. `job` must not let an exception escape.
void start_detached(std::function<void()> job);

// Jobs started and not yet finished, with the platform layer's own
// background threads (proxy look-ups), which may be inside a system
// library as well.
int detached_jobs_running();

}  // namespace kelvane
