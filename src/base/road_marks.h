// Timestamps along the road of one question, for a build made to find where
// its time goes (cmake -DKELVANE_ROAD_MARKS=ON). In every other build the
// calls are empty inline functions and cost nothing.
#pragma once

#include <cstdint>

namespace kelvane::road {

#if KELVANE_ROAD_MARKS

// A key press has arrived: the marks of a new question start here.
void start(const char* step);
// A step reached, on any thread. `step` must be a string literal.
void mark(const char* step);
// A step that happened `micros_before_now` microseconds ago (read off a
// library's own timers after the fact).
void mark_earlier(const char* step, std::int64_t micros_before_now);
// Writes the question's marks to standard error and forgets them, one line
// each: "road <wall clock, µs since the epoch> <ms since start> <thread> <step>".
void report();

#else

inline void start(const char*) {}
inline void mark(const char*) {}
inline void mark_earlier(const char*, std::int64_t) {}
inline void report() {}

#endif

}  // namespace kelvane::road
