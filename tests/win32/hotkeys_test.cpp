// Global hotkeys bound to this thread (no window) and how a WM_HOTKEY is
// recognised among the thread's messages.

#include "platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <vector>

namespace {

constexpr unsigned kCtrlShift = MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT;

// Registers under ids from 100 on and releases them all at the end, so a
// failing check leaves nothing held for the next test.
class Hotkeys : public testing::Test {
protected:
    void TearDown() override {
        for (int id = 100; id < 120; ++id) platform::unregister_hotkey(id);
        drain_queue();
    }
    static void drain_queue() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {}
    }
};

TEST_F(Hotkeys, RegisterRefuseReleaseAndRegisterAgain) {
    ASSERT_TRUE(platform::register_hotkey(100, kCtrlShift, 'Z'));

    // The same combination under another id is refused by the system.
    EXPECT_FALSE(platform::register_hotkey(101, kCtrlShift, 'Z'));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HOTKEY_ALREADY_REGISTERED));

    // Releasing a free id neither fails nor releases anything else.
    platform::unregister_hotkey(102);
    platform::unregister_hotkey(102);
    EXPECT_FALSE(platform::register_hotkey(101, kCtrlShift, 'Z'));

    platform::unregister_hotkey(100);
    EXPECT_TRUE(platform::register_hotkey(101, kCtrlShift, 'Z'));
}

TEST_F(Hotkeys, ModifiersAndKeyAreWhatTheSystemKeysOn) {
    // Same key with other modifiers, same modifiers with another key: all
    // distinct combinations.
    struct Combination {
        unsigned modifiers;
        unsigned key;
    };
    const Combination distinct[] = {
        {MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, '0'},
        {MOD_CONTROL | MOD_NOREPEAT, '0'},
        {MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, '0'},
        {MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, '9'},
        {MOD_NOREPEAT, VK_ESCAPE},
        {MOD_NOREPEAT, VK_OEM_3},
        {MOD_ALT | MOD_NOREPEAT, VK_F13},
        {MOD_WIN | MOD_NOREPEAT, 'E'},
    };
    int id = 100;
    for (const Combination& c : distinct) {
        EXPECT_TRUE(platform::register_hotkey(id, c.modifiers, c.key))
            << "modifiers " << c.modifiers << " key " << c.key << " error " << GetLastError();
        ++id;
    }
    // MOD_NOREPEAT is no part of the combination itself.
    EXPECT_FALSE(platform::register_hotkey(id, MOD_CONTROL | MOD_SHIFT, '0'));
}

TEST_F(Hotkeys, NativeDisplayIsIgnored) {
    int not_a_display = 0;
    platform::set_native_display(&not_a_display);
    platform::set_native_display(nullptr);
    EXPECT_TRUE(platform::register_hotkey(100, kCtrlShift, 'Q'));
}

MSG make_message(UINT message, WPARAM wparam) {
    MSG msg{};
    msg.message = message;
    msg.wParam = wparam;
    return msg;
}

TEST(HotkeyIdOf, OnlyWmHotkeyCarriesAnId) {
    struct Case {
        UINT message;
        WPARAM wparam;
        std::optional<int> id;
    };
    const Case cases[] = {
        {WM_HOTKEY, 1, 1},
        {WM_HOTKEY, 3, 3},
        {WM_HOTKEY, 7, 7},  // ids nobody registered still come through; the filter drops them
        {WM_HOTKEY, 0xBFFF, 0xBFFF},
        {WM_USER, 3, std::nullopt},
        {WM_TIMER, 3, std::nullopt},
        {WM_KEYDOWN, VK_ESCAPE, std::nullopt},
        {WM_HOTKEY + 1, 3, std::nullopt},
        {WM_HOTKEY - 1, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        MSG msg = make_message(c.message, c.wparam);
        EXPECT_EQ(platform::hotkey_id_of("windows_generic_MSG", &msg), c.id)
            << "message " << c.message << " wParam " << c.wparam;
    }
}

TEST(HotkeyIdOf, EventTypeNameIsNotLookedAt) {
    MSG msg = make_message(WM_HOTKEY, 2);
    for (const char* type : {"windows_generic_MSG", "windows_dispatcher_MSG", "", "other"})
        EXPECT_EQ(platform::hotkey_id_of(type, &msg), 2) << type;
    EXPECT_EQ(platform::hotkey_id_of(nullptr, &msg), 2);
    EXPECT_EQ(platform::hotkey_id_of("windows_generic_MSG", nullptr), std::nullopt);
}

// Reads the next message of this thread's queue, waiting up to `ms`.
std::optional<MSG> next_message(DWORD ms) {
    const DWORD until = GetTickCount() + ms;
    MSG msg;
    for (;;) {
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return msg;
        const DWORD now = GetTickCount();
        if (static_cast<LONG>(until - now) <= 0) return std::nullopt;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, until - now, QS_ALLINPUT);
    }
}

TEST_F(Hotkeys, PostedThreadMessagesAreSortedOutInQueueOrder) {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes sure the queue exists
    const DWORD thread = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageW(thread, WM_USER, 3, 0));
    ASSERT_TRUE(PostThreadMessageW(thread, WM_HOTKEY, 3, MAKELPARAM(kCtrlShift, 'Z')));
    ASSERT_TRUE(PostThreadMessageW(thread, WM_KEYDOWN, VK_ESCAPE, 0));
    ASSERT_TRUE(PostThreadMessageW(thread, WM_HOTKEY, 1, 0));

    std::vector<std::optional<int>> ids;
    for (int i = 0; i < 4; ++i) {
        const auto got = next_message(2000);
        ASSERT_TRUE(got.has_value()) << "message " << i << " missing";
        EXPECT_EQ(got->hwnd, nullptr);
        MSG copy = *got;
        ids.push_back(platform::hotkey_id_of("windows_generic_MSG", &copy));
    }
    const std::vector<std::optional<int>> expected{std::nullopt, 3, std::nullopt, 1};
    EXPECT_EQ(ids, expected);
}

// Key presses as the keyboard driver would report them, through the
// system's own input path (which is where registered hotkeys are matched).
void press_combination(const std::vector<WORD>& keys) {
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = key;
        inputs.push_back(in);
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = *it;
        in.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(in);
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// How long a hotkey may take to arrive before the run counts as hung: a
// ceiling only, far above what a busy machine needs.
constexpr DWORD kHung = 30000;

// The id of the first WM_HOTKEY that arrives within `ms`; other messages
// are dispatched as a message loop would.
std::optional<int> wait_for_hotkey(DWORD ms) {
    const DWORD until = GetTickCount() + ms;
    for (;;) {
        const DWORD now = GetTickCount();
        if (static_cast<LONG>(until - now) <= 0) return std::nullopt;
        auto msg = next_message(until - now);
        if (!msg) return std::nullopt;
        if (auto id = platform::hotkey_id_of("windows_generic_MSG", &*msg)) return id;
        DispatchMessageW(&*msg);
    }
}

TEST_F(Hotkeys, KeyPressOfARegisteredCombinationArrivesAsWmHotkeyWithItsId) {
    drain_queue();
    ASSERT_TRUE(platform::register_hotkey(104, kCtrlShift, 'Z'));
    ASSERT_TRUE(platform::register_hotkey(105, kCtrlShift, '0'));

    press_combination({VK_CONTROL, VK_SHIFT, '0'});
    EXPECT_EQ(wait_for_hotkey(kHung), 105);
    press_combination({VK_CONTROL, VK_SHIFT, 'Z'});
    EXPECT_EQ(wait_for_hotkey(kHung), 104);

    // A press that must not turn into a hotkey is followed by one that must:
    // input arrives in order, so the first hotkey after both is the second's.
    const struct {
        const char* what;
        std::vector<WORD> keys;
        bool release_first;
    } not_hotkeys[] = {
        {"other modifiers", {VK_CONTROL, 'Z'}, false},
        {"a released combination", {VK_CONTROL, VK_SHIFT, 'Z'}, true},
    };
    for (const auto& c : not_hotkeys) {
        if (c.release_first) platform::unregister_hotkey(104);
        press_combination(c.keys);
        press_combination({VK_CONTROL, VK_SHIFT, '0'});
        EXPECT_EQ(wait_for_hotkey(kHung), 105) << c.what;
    }
}

}  // namespace
