// Test program for the Win32 platform layer. Besides the GoogleTest run it
// has a few child modes: the tests start this same executable again when a
// check needs a second process.
//
//   platform_win32_tests [gtest flags] [--screen=WxH] [--pointer=X,Y] [--root=RRGGBB]
//
// --screen, --pointer and --root describe the desktop the run script made.

#include "expectations.h"
#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <gtest/gtest.h>
#include <windows.h>
// after windows.h, which they build on
#include <shellapi.h>
#include <shellscalingapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

DesktopExpectations g_expectations;

std::vector<std::wstring> wide_arguments() {
    int count = 0;
    LPWSTR* raw = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> args;
    for (int i = 0; i < count; ++i) args.emplace_back(raw[i]);
    LocalFree(raw);
    return args;
}

// The process's DPI awareness as both the thread context and shcore see it;
// 99 when they disagree.
int current_dpi_awareness() {
    const int context = GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext());
    PROCESS_DPI_AWARENESS process = PROCESS_DPI_UNAWARE;
    if (FAILED(GetProcessDpiAwareness(nullptr, &process))) return 98;
    return context == static_cast<int>(process) ? context : 99;
}

// Child modes; returns the exit code, or -1 when `args` asks for none.
int run_child_mode(const std::vector<std::wstring>& args) {
    if (args.size() < 2) return -1;
    const std::wstring& mode = args[1];
    if (mode == L"--child-single-instance") return platform::acquire_single_instance() ? 0 : 1;
    if (mode == L"--child-dpi-default") return current_dpi_awareness();
    if (mode == L"--child-dpi-declared") {
        platform::enable_dpi_awareness();
        const int first = current_dpi_awareness();
        platform::enable_dpi_awareness();  // a repeat must change nothing
        return current_dpi_awareness() == first ? first : 97;
    }
    if (mode == L"--child-executable-dir" && args.size() == 3) {
        const std::string dir = platform::executable_dir();
        std::printf("executable_dir: %s\n", dir.c_str());
        return platform::widen(dir) == args[2] ? 0 : 1;
    }
    if (mode == L"--child-load-from-current-folder" && args.size() == 4) {
        // 0 when kelvane_probe.dll, which lies only in the given folder, loads
        // with that folder current; 1 when it does not.
        if (args[3] == L"restricted") platform::restrict_library_search();
        if (!SetCurrentDirectoryW(args[2].c_str())) return 2;
        return LoadLibraryW(L"kelvane_probe.dll") ? 0 : 1;
    }
    if (mode == L"--child-hold-file" && args.size() == 4) {
        // Holds the file open as a scanner does (no FILE_SHARE_DELETE), says
        // so with "<file>.held", and lets go after the given milliseconds
        // once the test has removed that marker: a test that needs the file
        // held through a step of its own keeps the marker until then.
        HANDLE file = CreateFileW(args[2].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 2;
        // The marker is made under another name and renamed into place: once
        // the test sees it, nothing holds it open and the test may remove it.
        const std::wstring held = args[2] + L".held";
        HANDLE marker = CreateFileW((held + L".new").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (marker == INVALID_HANDLE_VALUE) return 3;
        CloseHandle(marker);
        if (!MoveFileW((held + L".new").c_str(), held.c_str())) return 3;
        Sleep(static_cast<DWORD>(std::wcstoul(args[3].c_str(), nullptr, 10)));
        while (GetFileAttributesW(held.c_str()) != INVALID_FILE_ATTRIBUTES) Sleep(10);
        CloseHandle(file);
        return 0;
    }
    return -1;
}

void parse_expectations(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        int a = 0, b = 0;
        unsigned rgb = 0;
        if (std::sscanf(arg.c_str(), "--screen=%dx%d", &a, &b) == 2) {
            g_expectations.screen_width = a;
            g_expectations.screen_height = b;
        } else if (std::sscanf(arg.c_str(), "--pointer=%d,%d", &a, &b) == 2) {
            g_expectations.pointer_x = a;
            g_expectations.pointer_y = b;
        } else if (std::sscanf(arg.c_str(), "--root=%6x", &rgb) == 1) {
            g_expectations.root_rgb = rgb;
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
            std::exit(2);
        }
    }
}

}  // namespace

const DesktopExpectations& desktop_expectations() { return g_expectations; }

int main(int argc, char** argv) {
    const int child_result = run_child_mode(wide_arguments());
    if (child_result != -1) return child_result;

    // As in the program itself: the declaration comes before any window.
    platform::enable_dpi_awareness();

    testing::InitGoogleTest(&argc, argv);
    parse_expectations(argc, argv);
    return RUN_ALL_TESTS();
}
