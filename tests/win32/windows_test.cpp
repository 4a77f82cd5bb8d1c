// The non-activating extended style on a real top-level window.

#include "platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <type_traits>

namespace {

// Creates real windows of a probe class whose procedure counts extended-style changes, so the
// tests can tell a style that was written again from one left alone. The counter is shared by all
// windows of that class and has to be reset before the call being measured. The last test needs no
// window: it passes hand-made messages to the click filter and reads back the answer.
int g_style_writes = 0;  // WM_STYLECHANGED for GWL_EXSTYLE: one per SetWindowLongW

LRESULT CALLBACK counting_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The message also reports changes of the ordinary style, told apart by wparam. GWL_EXSTYLE is
    // negative, so the unsigned wparam is cast back to int before comparing. The message is sent
    // during SetWindowLongW, so the count is current when that call returns.
    if (message == WM_STYLECHANGED && static_cast<int>(wparam) == GWL_EXSTYLE) ++g_style_writes;
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

const wchar_t* counting_window_class() {
    // The static initialiser runs once per process; registering the same class name a second time
    // would fail.
    static const wchar_t* name = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = counting_window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KelvaneStyleProbe";
        RegisterClassW(&wc);
        return L"KelvaneStyleProbe";
    }();
    return name;
}

struct WindowDeleter {
    // unique_ptr calls this only for a non-null handle, so a failed creation needs no special
    // case. DestroyWindow must run on the thread that created the window.
    void operator()(HWND hwnd) const { DestroyWindow(hwnd); }
};
using Window = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDeleter>;

Window make_window(DWORD ex_style, DWORD style) {
    return Window(CreateWindowExW(ex_style, counting_window_class(), L"probe", style, 40, 40, 120, 60,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
}

LONG ex_style_of(HWND hwnd) { return GetWindowLongW(hwnd, GWL_EXSTYLE); }

std::uintptr_t handle_value(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }

class NonActivating : public testing::TestWithParam<DWORD> {
protected:
    void SetUp() override { g_style_writes = 0; }
};

TEST_P(NonActivating, AddedOnceWithOtherBitsKeptAndNotRewritten) {
    const DWORD initial = GetParam();
    Window window = make_window(initial, WS_POPUP | WS_VISIBLE);
    ASSERT_TRUE(window) << GetLastError();
    // Read back from the window instead of taken from the parameter, since the system may adjust
    // the requested bits at creation. If it reads 0x88 (tool window and topmost), the expected
    // result is 0x08000088.
    const LONG before = ex_style_of(window.get());
    ASSERT_EQ(before & WS_EX_NOACTIVATE, 0);
    // Reset again after creation, so that only writes made by the calls below are counted.
    g_style_writes = 0;

    EXPECT_TRUE(platform::make_non_activating(handle_value(window.get())));
    EXPECT_EQ(ex_style_of(window.get()), before | WS_EX_NOACTIVATE);
    EXPECT_EQ(g_style_writes, 1);

    // The return value tells whether the style was changed, not whether the window is
    // non-activating: the second call returns false although the bit is set.
    EXPECT_FALSE(platform::make_non_activating(handle_value(window.get())));
    EXPECT_EQ(ex_style_of(window.get()), before | WS_EX_NOACTIVATE);
    EXPECT_EQ(g_style_writes, 1) << "a style that already has the bit is not written again";
}

// An empty ex-style (where both Win32 calls legitimately return 0), and the
// bits a frameless always-on-top tool window carries.
INSTANTIATE_TEST_SUITE_P(ExStyles, NonActivating,
                         testing::Values(DWORD{0}, DWORD{WS_EX_TOOLWINDOW | WS_EX_TOPMOST},
                                         DWORD{WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST}));

TEST(NonActivatingWindow, AlreadyNonActivatingAtCreationIsLeftAlone) {
    g_style_writes = 0;
    Window window = make_window(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, WS_POPUP);
    ASSERT_TRUE(window);
    const LONG before = ex_style_of(window.get());
    EXPECT_FALSE(platform::make_non_activating(handle_value(window.get())));
    EXPECT_EQ(ex_style_of(window.get()), before);
    EXPECT_EQ(g_style_writes, 0);
}

TEST(NonActivatingWindow, NoWindowMeansNothingDone) {
    // release() gives up ownership, so the explicit DestroyWindow is the only one and the handle
    // value stays at hand as a stale handle.
    HWND gone = make_window(0, WS_POPUP).release();
    DestroyWindow(gone);
    EXPECT_FALSE(platform::make_non_activating(handle_value(gone)));
    EXPECT_FALSE(platform::make_non_activating(0));
}

// ---- a click on a non-activating window ------------------------------------

TEST(ClickActivation, TheActivationQuestionIsAnsweredNoAndNothingElse) {
    MSG question{nullptr, WM_MOUSEACTIVATE, 0, 0, 0, {}};
    // MA_NOACTIVATE is 3, so -1 shows whether the answer was written at all.
    long answer = -1;
    EXPECT_TRUE(platform::refuse_click_activation("windows_generic_MSG", &question, &answer));
    EXPECT_EQ(answer, MA_NOACTIVATE);

    // Set back so the final check proves that neither declined call touched the answer: the first
    // has the right message under another event type, the second the right event type with a
    // button press.
    answer = -1;
    EXPECT_FALSE(platform::refuse_click_activation("windows_dispatcher_MSG", &question, &answer));
    MSG click{nullptr, WM_LBUTTONDOWN, 0, 0, 0, {}};
    EXPECT_FALSE(platform::refuse_click_activation("windows_generic_MSG", &click, &answer));
    EXPECT_EQ(answer, -1);
}

}  // namespace
