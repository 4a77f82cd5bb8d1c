// The text forms of a sealed key in config.json. Both are known on every
// platform, so a file carried from one system to the other is still seen
// as holding sealed values (which then cannot be opened) and never as
// plain keys.
#pragma once

namespace platform {
inline constexpr char kDpapiPrefix[] = "kelvane:dpapi:v1:";
inline constexpr char kSodiumPrefix[] = "kelvane:sodium:v1:";
}  // namespace platform
