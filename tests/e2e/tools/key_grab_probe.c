/* Tells whether another client holds a global key combination on $DISPLAY:
 *   key_grab_probe <keysym> <modifier-mask>     (numbers, e.g. 0x60 0)
 * Exit 0: the combination is free (our test grab succeeded and is released);
 * 1: it is taken (BadAccess); 2: usage or connection error. */
#include <stdio.h>
#include <stdlib.h>
#include <xcb/xcb.h>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    xcb_keysym_t sym = (xcb_keysym_t)strtoul(argv[1], NULL, 0);
    uint16_t mods = (uint16_t)strtoul(argv[2], NULL, 0);
    xcb_connection_t *c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) return 2;
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, (uint8_t)count), NULL);
    if (!map) return 2;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
    xcb_keycode_t key = 0;
    for (int i = 0; i < count * map->keysyms_per_keycode && !key; ++i)
        if (syms[i] == sym) key = (xcb_keycode_t)(setup->min_keycode + i / map->keysyms_per_keycode);
    free(map);
    if (!key) return 2;
    xcb_generic_error_t *err = xcb_request_check(
        c, xcb_grab_key_checked(c, 1, root, mods, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    int taken = err != NULL;
    free(err);
    if (!taken) xcb_ungrab_key(c, key, root, mods);
    xcb_disconnect(c);
    return taken ? 1 : 0;
}
