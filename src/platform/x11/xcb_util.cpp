#include "platform/x11/xcb_util.h"

namespace platform {

xcb_keycode_t keycode_for_keysym(xcb_connection_t* conn, xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = make_reply(xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, static_cast<xcb_keycode_t>(first), static_cast<uint8_t>(count)),
        nullptr));
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int i = 0; i < count; ++i) {
        for (int col = 0; col < per && col < 2; ++col) {
            if (syms[i * per + col] == keysym) return static_cast<xcb_keycode_t>(first + i);
        }
    }
    return 0;
}

}  // namespace platform
