#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <windows.h>

#include <cstdio>

namespace platform {

namespace {
constexpr wchar_t kMutexName[] = L"Local\\kelvane_orvid_mutex";
}

std::optional<std::string> session_limits_note() {
    return std::nullopt;
}

void keep_toolkit_on_x11() {
    // Windows has one toolkit platform.
}

void restrict_library_search() {
    // Looked up, not imported: Windows 7 has the call only with an update
    // installed, and without it an import would keep the program from
    // starting at all.
    using SetDefaultDirsFn = BOOL(WINAPI*)(DWORD);
    SetDefaultDirsFn set_default_dirs = nullptr;
    if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll"))
        set_default_dirs = reinterpret_cast<SetDefaultDirsFn>(
            reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
    if (set_default_dirs && set_default_dirs(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) return;
    // Where it is missing, at least the current folder leaves the search.
    SetDllDirectoryW(L"");
}

bool acquire_single_instance() {
    // The handle is deliberately never closed: the mutex must live as long
    // as the process, and the system drops it when the process ends.
    CreateMutexW(nullptr, FALSE, kMutexName);
    return GetLastError() != ERROR_ALREADY_EXISTS;
}

bool show_native_message_box(const std::string& title_utf8, const std::string& text_utf8) {
    // 0 means the box could not be shown at all; the caller then shows its own.
    return MessageBoxW(nullptr, widen(text_utf8).c_str(), widen(title_utf8).c_str(), 0) != 0;
}

void enable_dpi_awareness() {
    // Each level is looked up at run time: older systems lack the newer calls.
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
        using SetContextFn = BOOL(WINAPI*)(HANDLE);
        auto set_context = reinterpret_cast<SetContextFn>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
        if (set_context && set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4))))
            return;
    }
    // System folder only: a shcore.dll planted beside the executable must not load.
    if (HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        using SetAwarenessFn = HRESULT(WINAPI*)(int);
        auto set_awareness = reinterpret_cast<SetAwarenessFn>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
        if (set_awareness) {
            set_awareness(2);  // PROCESS_PER_MONITOR_DPI_AWARE; result deliberately ignored
            return;
        }
    }
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
        using SetAwareFn = BOOL(WINAPI*)();
        auto set_aware = reinterpret_cast<SetAwareFn>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")));
        if (set_aware) set_aware();
    }
}

std::string executable_dir() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos) path.resize(slash);
    return narrow(path);
}

void avoid_opengl_stack() {
    // Qt on Windows loads OpenGL only when a window asks for it.
}

void release_free_memory() {
    // Large blocks come straight from VirtualAlloc and go back when freed;
    // compacting merges what is left.
    HeapCompact(GetProcessHeap(), 0);
}

void end_process_now(int status) {
    std::fflush(nullptr);
    // ExitProcess would kill the other threads and then run every DLL's
    // detach code, which deadlocks when a killed thread held a lock that
    // code takes (a question's thread inside Schannel or crypt32). A process
    // that terminates itself runs no detach code.
    if (TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status))) {
        for (;;) Sleep(INFINITE);  // the termination is under way
    }
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
