// Fixed limits of one chat-completions exchange and of the images it carries.
#pragma once

#include <cstddef>

namespace kelvane {

inline constexpr int TIMEOUT = 90;  // seconds to connect, and again for each wait for data
inline constexpr int MAX_TOKENS = 4096;
inline constexpr double TEMPERATURE = 0.1;
inline constexpr int MAX_EDGE = 1600;  // longest edge of an image as sent, in pixels
inline constexpr int JPEG_Q = 85;
// A reply body beyond this is dropped unread: answers are a few kilobytes,
// and a broken or hostile server must not fill the memory.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t{64} << 20;

}  // namespace kelvane
