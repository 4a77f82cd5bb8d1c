// An unhandled exception leaves a line in the debug log and a small dump
// before Windows ends the process as it would have. The work is done by a
// thread started at installation: the crashed thread may have no stack
// left (a stack overflow), and whatever the program's own code holds may be
// broken, so everything the writer needs is prepared beforehand.
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <windows.h>
// after windows.h, which it builds on
#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

namespace {

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

constexpr size_t kDumpsKept = 3;
constexpr wchar_t kDumpPrefix[] = L"kelvane-";
// How long a crashed thread waits for its trace before Windows takes over.
constexpr DWORD kTraceWaitMs = 30000;

struct CrashTrace {
    std::wstring log_path;
    std::wstring dump_folder;
    MiniDumpWriteDumpFn write_dump = nullptr;
    LPTOP_LEVEL_EXCEPTION_FILTER previous = nullptr;
    HANDLE crashed = nullptr;  // set by the first thread that crashes
    HANDLE written = nullptr;  // set once the trace is written (manual reset)
    EXCEPTION_POINTERS* exception = nullptr;
    DWORD crashed_thread = 0;
};

CrashTrace* g_trace = nullptr;  // lives as long as the process
volatile LONG g_claimed = 0;

// "[HH:MM:SS] crash: exception 0xC0000005 at kelvane.exe+0x1a2b" + CR LF.
// Only the code and the place: no memory of the program goes into the log.
void append_log_line(const CrashTrace& trace) {
    const EXCEPTION_RECORD* record = trace.exception->ExceptionRecord;
    const auto address = reinterpret_cast<ULONG_PTR>(record->ExceptionAddress);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char where[MAX_PATH + 32] = "0x";
    HMODULE module = nullptr;
    wchar_t module_path[MAX_PATH] = {};
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(record->ExceptionAddress), &module) &&
        GetModuleFileNameW(module, module_path, MAX_PATH) != 0) {
        // The file's name only: the folders could name the user.
        const wchar_t* name = module_path;
        for (const wchar_t* p = module_path; *p; ++p)
            if (*p == L'\\' || *p == L'/') name = p + 1;
        char name_utf8[MAX_PATH * 3] = {};
        WideCharToMultiByte(CP_UTF8, 0, name, -1, name_utf8, sizeof name_utf8, nullptr, nullptr);
        std::snprintf(where, sizeof where, "%s+0x%llx", name_utf8,
                      static_cast<unsigned long long>(address - reinterpret_cast<ULONG_PTR>(module)));
    } else {
        std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(address));
    }
    char line[sizeof where + 64];
    const int length = std::snprintf(line, sizeof line, "[%02u:%02u:%02u] crash: exception 0x%08lX at %s\r\n",
                                     now.wHour, now.wMinute, now.wSecond,
                                     static_cast<unsigned long>(record->ExceptionCode), where);
    if (length <= 0) return;
    HANDLE file = CreateFileW(trace.log_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(std::min<size_t>(static_cast<size_t>(length), sizeof line - 1)),
              &written, nullptr);
    CloseHandle(file);
}

// Older dumps beyond the newest few go; their names sort by time.
void remove_old_dumps(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"\\" + kDumpPrefix + L"*.dmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (names.size() <= kDumpsKept) return;
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + kDumpsKept < names.size(); ++i) DeleteFileW((folder + L"\\" + names[i]).c_str());
}

// A small dump: the threads, their stacks filtered down to what a stack
// trace needs, and the modules; no heap, where keys and requests live.
void write_dump(const CrashTrace& trace) {
    if (!trace.write_dump) return;
    CreateDirectoryW(trace.dump_folder.c_str(), nullptr);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"%ls%04u%02u%02u-%02u%02u%02u-%lu.dmp", kDumpPrefix, now.wYear,
                  now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                  static_cast<unsigned long>(GetCurrentProcessId()));
    const std::wstring path = trace.dump_folder + L"\\" + name;
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    MINIDUMP_EXCEPTION_INFORMATION where{};
    where.ThreadId = trace.crashed_thread;
    where.ExceptionPointers = trace.exception;
    where.ClientPointers = FALSE;
    const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpFilterMemory);
    const BOOL ok =
        trace.write_dump(GetCurrentProcess(), GetCurrentProcessId(), file, type, &where, nullptr, nullptr);
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(path.c_str());
        return;
    }
    remove_old_dumps(trace.dump_folder);
}

DWORD WINAPI trace_writer(void* param) {
    auto* trace = static_cast<CrashTrace*>(param);
    WaitForSingleObject(trace->crashed, INFINITE);
    // The line first: it is small and most likely to get out.
    append_log_line(*trace);
    write_dump(*trace);
    SetEvent(trace->written);
    return 0;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
    CrashTrace* trace = g_trace;
    if (InterlockedCompareExchange(&g_claimed, 1, 0) == 0) {
        trace->exception = exception;
        trace->crashed_thread = GetCurrentThreadId();
        SetEvent(trace->crashed);
    }
    // Another thread crashing meanwhile waits too: the process must not end
    // before the trace is written.
    WaitForSingleObject(trace->written, kTraceWaitMs);
    return trace->previous ? trace->previous(exception) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void install_crash_trace(const std::string& log_path, const std::string& dump_folder) {
    if (g_trace || log_path.empty() || dump_folder.empty()) return;
    auto* trace = new CrashTrace;
    trace->log_path = widen(log_path);
    trace->dump_folder = widen(dump_folder);
    // The system's own dbghelp (never one beside the program), loaded now:
    // at the crash the loader's lock may be held by the thread that died.
    wchar_t system_folder[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(system_folder, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        const std::wstring dbghelp_path = std::wstring(system_folder, n) + L"\\dbghelp.dll";
        if (HMODULE dbghelp = LoadLibraryW(dbghelp_path.c_str())) {
            trace->write_dump = reinterpret_cast<MiniDumpWriteDumpFn>(
                reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
            // A dump needs no symbols. Set up here without loading any, so
            // that the dump does not start by reading every module's debug
            // information (Wine's dbghelp does, and takes minutes on a busy
            // machine).
            using SymSetOptionsFn = DWORD(WINAPI*)(DWORD);
            using SymInitializeFn = BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL);
            auto set_options = reinterpret_cast<SymSetOptionsFn>(
                reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymSetOptions")));
            auto initialize = reinterpret_cast<SymInitializeFn>(
                reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymInitializeW")));
            if (set_options) set_options(SYMOPT_DEFERRED_LOADS);
            if (initialize) initialize(GetCurrentProcess(), nullptr, FALSE);
        }
    }
    trace->crashed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    trace->written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE writer = (trace->crashed && trace->written)
                        ? CreateThread(nullptr, 256 * 1024, trace_writer, trace, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                       nullptr)
                        : nullptr;
    if (!writer) {
        if (trace->crashed) CloseHandle(trace->crashed);
        if (trace->written) CloseHandle(trace->written);
        delete trace;
        return;
    }
    CloseHandle(writer);
    g_trace = trace;
    trace->previous = SetUnhandledExceptionFilter(on_unhandled_exception);
}

// The writer thread above takes the trace of an overflow on any thread.
void prepare_thread_for_crash_trace() {}

}  // namespace platform
