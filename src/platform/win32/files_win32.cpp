#include "platform/platform.h"
#include "platform/win32/save_retry.h"

#include "platform/win32/wide.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::wstring folder_of(const std::wstring& path) {
    const auto sep = path.find_last_of(L"\\/");
    if (sep == std::wstring::npos) return L".";
    return path.substr(0, sep);
}

std::wstring name_of(const std::wstring& path) {
    const auto sep = path.find_last_of(L"\\/");
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

// The writer's process id in a temporary's name ("<name>.tmp-<pid>-<n>"),
// or 0 when the name is not of that form.
DWORD writer_of(const std::wstring& name, const std::wstring& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    unsigned long long pid = 0;
    std::size_t i = prefix.size();
    for (; i < name.size() && name[i] >= L'0' && name[i] <= L'9'; ++i) {
        pid = pid * 10 + static_cast<unsigned>(name[i] - L'0');
        if (pid > 0xFFFFFFFFull) return 0;
    }
    if (i == prefix.size() || i >= name.size() || name[i] != L'-') return 0;
    return static_cast<DWORD>(pid);
}

bool process_is_gone(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    const bool gone = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return gone;
}

// A save killed between creating its temporary and the rename leaves that
// file behind; those of processes that are gone are removed.
void remove_stale_temporaries(const std::wstring& path) {
    const std::wstring folder = folder_of(path);
    const std::wstring prefix = name_of(path) + L".tmp-";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\" + prefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    const DWORD self = GetCurrentProcessId();
    do {
        const DWORD writer = writer_of(found.cFileName, prefix);
        if (writer == 0 || writer == self || !process_is_gone(writer)) continue;
        DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

bool write_all(HANDLE file, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

// A scanner, an indexer or a backup tool often holds a file open for a
// moment without sharing it. `attempt` (true on success, else the error in
// GetLastError) is tried again a few times over about a second and a half
// while `may_pass` says its error may go away; then the caller gives up.
template <class Attempt, class MayPass>
bool try_while_held(Attempt attempt, MayPass may_pass) {
    DWORD wait_ms = 25;
    for (int tries = 0;; ++tries) {
        if (attempt()) return true;
        const DWORD error = GetLastError();
        if (!may_pass(error) || tries == 6) {
            SetLastError(error);
            return false;
        }
        Sleep(wait_ms);
        wait_ms *= 2;  // 25, 50, ... 800 ms: 1.6 s in all
    }
}

bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool rename_over(const std::wstring& from, const std::wstring& to) {
    return try_while_held(
        [&] {
            // The rename replaces the old file in one step and reaches the
            // disk before the call returns.
            return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        },
        [&](DWORD error) {
            return replacement_may_succeed_later(
                error, error == ERROR_ACCESS_DENIED ? GetFileAttributesW(to.c_str()) : INVALID_FILE_ATTRIBUTES);
        });
}

}  // namespace

bool replacement_may_succeed_later(unsigned long error, unsigned long target_attributes) {
    if (held_by_another(error)) return true;
    if (error != ERROR_ACCESS_DENIED) return false;
    // Denied while a holder keeps others from deleting the file; a
    // read-only file or a folder in its place is denied for good, and
    // waiting would only hold up the caller.
    return target_attributes != INVALID_FILE_ATTRIBUTES &&
           (target_attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

char path_separator() {
    return '\\';
}

bool file_names_are_utf8() {
    return true;
}

bool replace_file(const std::string& path, const std::string& bytes) {
    try {
        const std::wstring target = widen(path);
        remove_stale_temporaries(target);
        static LONG counter = 0;
        const std::wstring tmp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(InterlockedIncrement(&counter));
        HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        bool ok = write_all(file, bytes);
        ok = ok && FlushFileBuffers(file);
        ok = CloseHandle(file) && ok;
        ok = ok && rename_over(tmp, target);
        if (!ok) DeleteFileW(tmp.c_str());
        return ok;
    } catch (...) {
        return false;
    }
}

FileRead read_file(const std::string& path, std::size_t max_bytes) {
    FileRead out;
    try {
        const std::wstring name = widen(path);
        bool too_large = false;
        const bool done = try_while_held(
            [&] {
                out.bytes.clear();
                too_large = false;
                HANDLE file = CreateFileW(name.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (file == INVALID_HANDLE_VALUE) return false;
                char buf[65536];
                for (;;) {
                    DWORD n = 0;
                    // A range another program has locked fails here; the
                    // whole read is tried again.
                    if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
                        const DWORD error = GetLastError();
                        CloseHandle(file);
                        SetLastError(error);
                        return false;
                    }
                    if (n == 0) break;
                    if (out.bytes.size() + n > max_bytes) {
                        too_large = true;
                        break;
                    }
                    out.bytes.append(buf, n);
                }
                CloseHandle(file);
                return true;
            },
            held_by_another);
        if (done) {
            out.result = too_large ? ReadResult::too_large : ReadResult::read;
        } else {
            const DWORD error = GetLastError();
            out.result = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::missing
                                                                                       : ReadResult::unreadable;
        }
    } catch (...) {
        out.result = ReadResult::unreadable;
    }
    if (out.result != ReadResult::read) out.bytes.clear();
    return out;
}

bool append_to_file(const std::string& path, const std::string& bytes) {
    // Threads of this process append one at a time: under Wine an append
    // is a look at the file's end and then a write there, and two threads
    // can find the same end.
    static std::mutex one_at_a_time;
    try {
        const std::lock_guard<std::mutex> lock(one_at_a_time);
        HANDLE file = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        // One WriteFile on an append handle: Windows places it at the end whole.
        const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                        written == bytes.size();
        CloseHandle(file);
        return ok;
    } catch (...) {
        return false;
    }
}

std::string user_data_root() {
    // The wide environment: user names outside the ANSI code page.
    return narrow(environment_variable(L"APPDATA"));
}

std::string legacy_data_root() {
    return {};
}

}  // namespace platform
