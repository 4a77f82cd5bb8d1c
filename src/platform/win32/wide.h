// UTF-8 <-> UTF-16 for the Win32 calls.
#pragma once

#include <string>

namespace platform {
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
// A variable of the wide environment (names outside the ANSI code page
// survive); "" when it is unset.
std::wstring environment_variable(const wchar_t* name);
}  // namespace platform
