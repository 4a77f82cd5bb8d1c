// Fixed limits of one chat-completions exchange and of the images it carries.
#pragma once

namespace kelvane {

inline constexpr int TIMEOUT = 90;  // seconds to connect, and again for each wait for data
inline constexpr int MAX_TOKENS = 4096;
inline constexpr double TEMPERATURE = 0.1;
inline constexpr int MAX_EDGE = 1600;  // longest edge of an image as sent, in pixels
inline constexpr int JPEG_Q = 85;

}  // namespace kelvane
