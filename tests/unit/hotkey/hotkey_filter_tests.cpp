// The filter on a real X server: registration through the platform layer and
// dispatch of key-press events to the callbacks.
#include "hotkey/hotkey.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>

namespace kelvane {
namespace {

xcb_keycode_t keycode_of(xcb_connection_t* conn, xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int i = 0; i < count * map->keysyms_per_keycode && !found; ++i)
        if (syms[i] == sym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
    free(map);
    return found;
}

class Filter : public ::testing::Test {
protected:
    void SetUp() override {
        conn = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn));
        platform::set_native_display(conn);
    }
    void TearDown() override {
        for (int id = 1; id <= 9; ++id) unregister_hotkey(id);
        platform::set_native_display(nullptr);
        xcb_disconnect(conn);
    }
    // A key press (and its release) as the event loop would hand it over.
    bool press(HotkeyFilter& filter, xcb_keysym_t sym, uint16_t state) {
        xcb_key_press_event_t ev{};
        ev.response_type = XCB_KEY_PRESS;
        ev.detail = keycode_of(conn, sym);
        ev.state = state;
        ev.time = ++clock;
        bool handled = filter.nativeEventFilter("xcb_generic_event_t", &ev, nullptr);
        ev.response_type = XCB_KEY_RELEASE;
        ev.time = ++clock;
        filter.nativeEventFilter("xcb_generic_event_t", &ev, nullptr);
        return handled;
    }

    xcb_connection_t* conn = nullptr;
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
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    auto* err = xcb_request_check(other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                                             keycode_of(other, XK_q), XCB_GRAB_MODE_ASYNC,
                                                             XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(err, nullptr);
    EXPECT_FALSE(register_hotkey(HK_MULTI, "ctrl+alt+q"));
    xcb_disconnect(other);
    unregister_hotkey(HK_RECALL);  // never registered: harmless
}

}  // namespace
}  // namespace kelvane
