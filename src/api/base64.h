// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvane {

// Appends the encoding of data[0..size) to out, growing it once.
void append_base64(std::string& out, const std::uint8_t* data, std::size_t size);

}  // namespace kelvane
