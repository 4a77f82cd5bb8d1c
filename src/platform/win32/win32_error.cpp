#include "platform/win32/win32_error.h"
#include "platform/win32/wide.h"

#include <windows.h>

#include <memory>
#include <type_traits>

namespace platform {

static_assert(std::is_same_v<DWORD, unsigned long>, "DWORD must match the header's type");

namespace {
struct LocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};
}  // namespace

std::string win32_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::unique_ptr<wchar_t, LocalFreeDeleter> owned(buffer);
    std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return narrow(text);
}

std::runtime_error win32_failure(const std::string& call, unsigned long code) {
    return std::runtime_error(call + " failed: " + win32_error_text(code) + " (error " +
                              std::to_string(code) + ")");
}

}  // namespace platform
