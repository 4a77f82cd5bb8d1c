#include "base/background.h"

#include "platform/platform.h"

#include <atomic>
#include <thread>

namespace kelvane {

namespace {
std::atomic<int> g_running{0};
}

void start_detached(std::function<void()> job) {
    ++g_running;
    try {
        std::thread([job = std::move(job)]() mutable {
            platform::prepare_thread_for_crash_trace();
            job();
            job = nullptr;  // release what the job held before counting it finished
            --g_running;
        }).detach();
    } catch (...) {
        --g_running;
        throw;
    }
}

int detached_jobs_running() {
    return g_running.load() + platform::background_threads_running();
}

}  // namespace kelvane
