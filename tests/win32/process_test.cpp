// Single-instance guard, the plain message box, DPI awareness and the
// executable's folder.

#include "child_process.h"
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kFirstInstance = 0;
constexpr int kAlreadyRunning = 1;

TEST(SingleInstance, SecondProcessSeesTheGuardOnlyWhileItIsHeld) {
    // Nobody holds the guard yet: a second process is the first instance
    // (and drops the guard again when it ends).
    EXPECT_EQ(run_child(L"--child-single-instance"), kFirstInstance);

    ASSERT_TRUE(platform::acquire_single_instance());
    EXPECT_EQ(run_child(L"--child-single-instance"), kAlreadyRunning);
    EXPECT_EQ(run_child(L"--child-single-instance"), kAlreadyRunning)
        << "the guard must stay held for the life of the process";
}

TEST(SingleInstance, GuardIsTheSessionLocalNamedMutex) {
    // Another program can find the guard under its documented name.
    HANDLE existing = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\kelvane_orvid_mutex");
    if (existing == nullptr) {
        ASSERT_TRUE(platform::acquire_single_instance());
        existing = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\kelvane_orvid_mutex");
    }
    EXPECT_NE(existing, nullptr) << "OpenMutexW error " << GetLastError();
    if (existing) CloseHandle(existing);
}

// ---- message box ----------------------------------------------------------

constexpr int kMessageBoxTextId = 0xFFFF;  // the static text of a system message box

struct BoxObservation {
    bool found = false;
    bool has_owner = true;
    bool has_ok = false;
    bool has_cancel = true;
    std::wstring title;
    std::wstring text;
};

std::wstring window_text(HWND window) {
    wchar_t buffer[512] = {};
    GetWindowTextW(window, buffer, 512);
    return buffer;
}

// Waits for the box to come up, notes what it shows, and presses Return on
// it the way a keyboard would: key down and key up at the focused control.
DWORD WINAPI observe_and_dismiss_box(void* param) {
    auto* seen = static_cast<BoxObservation*>(param);
    for (int tries = 0; tries < 1200; ++tries) {
        HWND box = FindWindowW(L"#32770", L"Kelvane");
        if (box && IsWindowVisible(box)) {
            seen->found = true;
            seen->title = window_text(box);
            seen->text = window_text(GetDlgItem(box, kMessageBoxTextId));
            seen->has_owner = GetWindow(box, GW_OWNER) != nullptr;
            seen->has_ok = GetDlgItem(box, IDOK) != nullptr;
            seen->has_cancel = GetDlgItem(box, IDCANCEL) != nullptr;
            GUITHREADINFO gui{};
            gui.cbSize = sizeof(gui);
            HWND target = box;
            if (GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &gui) && gui.hwndFocus)
                target = gui.hwndFocus;
            PostMessageW(target, WM_KEYDOWN, VK_RETURN, 0x001C0001);
            PostMessageW(target, WM_KEYUP, VK_RETURN, 0xC01C0001);
            return 0;
        }
        Sleep(50);
    }
    // The box never came up; the caller may be stuck, so end the run here.
    std::fprintf(stderr, "message box \"Kelvane\" did not appear within 60 s\n");
    std::fflush(stderr);
    ExitProcess(3);
}

TEST(NativeMessageBox, ShowsTitleAndTextAndReturnsOnceDismissed) {
    const std::string title = "Kelvane";
    const std::string text = "Kelvane已在运行（托盘orvid图标）。";
    BoxObservation seen;
    HANDLE helper = CreateThread(nullptr, 0, observe_and_dismiss_box, &seen, 0, nullptr);
    ASSERT_NE(helper, nullptr);

    const bool shown = platform::show_native_message_box(title, text);

    WaitForSingleObject(helper, INFINITE);
    CloseHandle(helper);
    EXPECT_TRUE(shown);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.title, L"Kelvane");
    EXPECT_EQ(seen.text, L"Kelvane已在运行（托盘orvid图标）。");
    EXPECT_FALSE(seen.has_owner) << "the box has no owner window";
    EXPECT_TRUE(seen.has_ok);
    EXPECT_FALSE(seen.has_cancel) << "a plain box has the single OK button";
    EXPECT_EQ(FindWindowW(L"#32770", L"Kelvane"), nullptr) << "the box is gone after the call";
}

// ---- DPI awareness --------------------------------------------------------

TEST(DpiAwareness, FreshProcessEndsPerMonitorAwareAndRepeatIsHarmless) {
    // A process that declares nothing is unaware; one that ran the
    // declaration (twice, in the child) is per-monitor aware through
    // whichever level the system accepted. (Wine refuses the first level,
    // so there this passes only through the fallback.)
    EXPECT_EQ(run_child(L"--child-dpi-default"), DPI_AWARENESS_UNAWARE);
    EXPECT_EQ(run_child(L"--child-dpi-declared"), DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(DpiAwareness, ThisProcessDeclaredBeforeAnyWindow) {
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
              DPI_AWARENESS_PER_MONITOR_AWARE);
    platform::enable_dpi_awareness();  // once more, after windows exist: no effect, no crash
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
              DPI_AWARENESS_PER_MONITOR_AWARE);
}

// ---- executable folder ----------------------------------------------------

std::wstring temp_folder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring path(buffer, n);
    if (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

TEST(ExecutableDir, IsTheAbsoluteFolderOfThisProgram) {
    const std::wstring own = own_executable();
    const std::wstring expected = own.substr(0, own.find_last_of(L'\\'));
    const std::string dir = platform::executable_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '\\');
    EXPECT_EQ(platform::widen(dir), expected);
}

TEST(ExecutableDir, NonAsciiFolderComesBackAsUtf8) {
    const std::wstring folder = temp_folder() + L"\\kelvane 测试 Ωλ 😀";
    const std::wstring copy = folder + L"\\child.exe";
    CreateDirectoryW(folder.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(own_executable().c_str(), copy.c_str(), FALSE)) << GetLastError();

    EXPECT_EQ(run_child(L"--child-executable-dir \"" + folder + L"\"", copy), 0);

    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
}

TEST(LibrarySearch, TheCurrentFolderIsNoLongerSearched) {
    // kelvane_probe.dll lies in probe-folder beside this program's folder.
    const std::wstring own = own_executable();
    const std::wstring folder = own.substr(0, own.find_last_of(L'\\')) + L"\\probe-folder";
    ASSERT_NE(GetFileAttributesW((folder + L"\\kelvane_probe.dll").c_str()), INVALID_FILE_ATTRIBUTES);
    // Without the restriction the loader finds it there, so the check can tell.
    EXPECT_EQ(run_child(L"--child-load-from-current-folder \"" + folder + L"\" open"), 0);
    EXPECT_EQ(run_child(L"--child-load-from-current-folder \"" + folder + L"\" restricted"), 1);
}

}  // namespace
