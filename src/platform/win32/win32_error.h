// Readable texts for Win32 failures, so every error names the call that
// failed and what the system said about it.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// The system's message for a GetLastError() code, UTF-8, without the
// trailing line break; "error N" when the system has no text for it.
std::string win32_error_text(unsigned long code);

// "<call> failed: <system text> (error N)".
std::runtime_error win32_failure(const std::string& call, unsigned long code);

}  // namespace platform
