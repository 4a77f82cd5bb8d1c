#include "child_process.h"

#include <windows.h>

#include <vector>

namespace {

// `program` started with one argument; its process handle, or nullptr.
HANDLE start(const std::wstring& program, const std::wstring& argument) {
    std::wstring command_line = L"\"" + program + L"\" " + argument;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

}  // namespace

std::wstring own_executable() {
    std::vector<wchar_t> path(32768);
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return std::wstring(path.data(), n);
}

void* start_child(const std::wstring& argument) {
    return start(own_executable(), argument);
}

int run_child(const std::wstring& argument, const std::wstring& exe) {
    HANDLE process = start(exe.empty() ? own_executable() : exe, argument);
    if (!process) return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process, 30000) != WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
    } else {
        GetExitCodeProcess(process, &code);
    }
    CloseHandle(process);
    return static_cast<int>(code);
}
