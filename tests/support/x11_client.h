// A second X client for tests: it looks keys up in the keymap and grabs
// combinations the way another program would.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>

namespace kelvane::test {

struct XClient {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    XClient() = default;
    ~XClient() { xcb_disconnect(conn); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root; }
    // The first keycode whose mapping holds `sym`; 0 when none does.
    xcb_keycode_t keycode_of(xcb_keysym_t sym) const;
    // Grabs the combination on the root window; true when the server allowed it.
    bool grab(xcb_keycode_t key, uint16_t mods) const;
};

}  // namespace kelvane::test
