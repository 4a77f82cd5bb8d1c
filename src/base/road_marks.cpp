#include "base/road_marks.h"

#if KELVANE_ROAD_MARKS

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane::road {

namespace {

struct Mark {
    std::chrono::system_clock::time_point at;
    std::size_t thread;
    const char* step;
};

std::mutex g_mutex;
std::vector<Mark> g_marks;

std::size_t this_thread() { return std::hash<std::thread::id>()(std::this_thread::get_id()) % 1000; }

void add(const char* step, std::chrono::system_clock::time_point at) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_marks.push_back({at, this_thread(), step});
}

}  // namespace

void start(const char* step) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_marks.clear();
    }
    mark(step);
}

void mark(const char* step) { add(step, std::chrono::system_clock::now()); }

void mark_earlier(const char* step, std::int64_t micros_before_now) {
    add(step, std::chrono::system_clock::now() - std::chrono::microseconds(micros_before_now));
}

void report() {
    std::vector<Mark> marks;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        marks.swap(g_marks);
    }
    if (marks.empty()) return;
    using std::chrono::duration;
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    const auto origin = marks.front().at;
    for (const Mark& m : marks)
        std::fprintf(stderr, "road %lld %.2f %03zu %s\n",
                     static_cast<long long>(duration_cast<microseconds>(m.at.time_since_epoch()).count()),
                     duration<double, std::milli>(m.at - origin).count(), m.thread, m.step);
    std::fflush(stderr);
}

}  // namespace kelvane::road

#endif
