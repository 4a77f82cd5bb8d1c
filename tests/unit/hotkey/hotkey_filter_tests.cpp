// The filter on a real X server: registration through the platform layer and
// dispatch of key-press events to the callbacks.
#include "hotkey/hotkey.h"
#include "platform/platform.h"
#include "support/x11_client.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>

namespace kelvane {
namespace {

class Filter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(xcb_connection_has_error(ui.conn));
        platform::set_native_display(ui.conn);
    }
    void TearDown() override {
        for (int id = 1; id <= 9; ++id) unregister_hotkey(id);
        platform::set_native_display(nullptr);
    }
    // A key press (and its release) as the event loop would hand it over.
    bool press(HotkeyFilter& filter, xcb_keysym_t sym, uint16_t state) {
        xcb_key_press_event_t ev{};
        ev.response_type = XCB_KEY_PRESS;
        ev.detail = ui.keycode_of(sym);
        ev.state = state;
        ev.time = ++clock;
        bool handled = filter.nativeEventFilter("xcb_generic_event_t", &ev, nullptr);
        ev.response_type = XCB_KEY_RELEASE;
        ev.time = ++clock;
        filter.nativeEventFilter("xcb_generic_event_t", &ev, nullptr);
        return handled;
    }

    test::XClient ui;
    xcb_timestamp_t clock = 1000;
};

TEST_F(Filter, DispatchesEachPressToItsCallbackAndNeverHandlesTheEvent) {
    std::vector<int> calls;
    HotkeyFilter filter({{HK_TRIGGER, [&] { calls.push_back(1); }}, {HK_MULTI, [&] { calls.push_back(2); }}});
    ASSERT_TRUE(register_hotkey(HK_TRIGGER, "ctrl+shift+z"));
    ASSERT_TRUE(register_hotkey(HK_MULTI, "Ctrl+Shift+0"));
    ASSERT_TRUE(register_hotkey(7, "ctrl+alt+f2"));  // no callback bound

    const uint16_t ctrl_shift = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
    EXPECT_FALSE(press(filter, XK_z, ctrl_shift));
    EXPECT_FALSE(press(filter, XK_0, ctrl_shift));
    EXPECT_FALSE(press(filter, XK_F2, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    EXPECT_FALSE(press(filter, XK_z, XCB_MOD_MASK_CONTROL));  // not a registered combination
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST_F(Filter, AFailingCallbackIsDroppedAndTheNextPressStillWorks) {
    int good = 0;
    HotkeyFilter filter({{HK_ESC, [] { throw std::runtime_error("boom"); }}, {HK_RECALL, [&] { ++good; }}});
    ASSERT_TRUE(register_hotkey(HK_ESC, "esc"));
    ASSERT_TRUE(register_hotkey(HK_RECALL, "`"));
    EXPECT_FALSE(press(filter, XK_Escape, 0));
    EXPECT_FALSE(press(filter, XK_grave, 0));
    EXPECT_FALSE(press(filter, XK_Escape, 0));
    EXPECT_FALSE(press(filter, XK_grave, 0));
    EXPECT_EQ(good, 2);
}

TEST_F(Filter, RegisterFailsForBadTextsAndTakenCombinations) {
    EXPECT_FALSE(register_hotkey(HK_TRIGGER, "ctrl+pgup"));
    EXPECT_FALSE(register_hotkey(HK_TRIGGER, ""));
    ASSERT_TRUE(register_hotkey(HK_TRIGGER, "ctrl+shift+z"));
    // Another program holding the combination: a second connection stands in.
    {
        test::XClient other;
        ASSERT_TRUE(other.grab(other.keycode_of(XK_q), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
        EXPECT_FALSE(register_hotkey(HK_MULTI, "ctrl+alt+q"));
    }
    unregister_hotkey(HK_RECALL);  // never registered: harmless
}

}  // namespace
}  // namespace kelvane
