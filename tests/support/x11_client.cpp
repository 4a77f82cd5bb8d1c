#include "support/x11_client.h"

#include <cstdlib>

namespace kelvane::test {

xcb_keycode_t XClient::keycode_of(xcb_keysym_t sym) const {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
    if (!map) return 0;
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int i = 0; i < count * map->keysyms_per_keycode && !found; ++i)
        if (syms[i] == sym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
    std::free(map);
    return found;
}

bool XClient::grab(xcb_keycode_t key, uint16_t mods) const {
    xcb_generic_error_t* err = xcb_request_check(
        conn, xcb_grab_key_checked(conn, 1, root(), mods, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    const bool ok = err == nullptr;
    std::free(err);
    return ok;
}

}  // namespace kelvane::test
