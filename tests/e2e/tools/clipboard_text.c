/* Prints the text of the CLIPBOARD selection on $DISPLAY (UTF-8), as its
 * owner converts it; for reading what a window copied (a message box copies
 * its title, text and buttons on Ctrl+C).
 *   clipboard_text
 * Exit 0 with the text on stdout; 1: nobody owns the clipboard or it did not
 * convert within 5 s; 2: connection error. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t *c, const char *name) {
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

int main(void) {
    xcb_connection_t *c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) return 2;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, NULL);
    const xcb_atom_t clipboard = atom(c, "CLIPBOARD"), utf8 = atom(c, "UTF8_STRING"),
                     target = atom(c, "KELVANE_CLIPBOARD_TEXT");
    xcb_convert_selection(c, w, clipboard, utf8, target, XCB_CURRENT_TIME);
    xcb_flush(c);
    struct pollfd fd = {xcb_get_file_descriptor(c), POLLIN, 0};
    for (;;) {
        xcb_generic_event_t *e;
        while ((e = xcb_poll_for_event(c)) != NULL) {
            if ((e->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                xcb_selection_notify_event_t *n = (xcb_selection_notify_event_t *)e;
                int ok = n->property != XCB_ATOM_NONE;
                free(e);
                if (!ok) return 1;
                xcb_get_property_reply_t *p =
                    xcb_get_property_reply(c, xcb_get_property(c, 1, w, target, utf8, 0, 1 << 20), NULL);
                if (!p) return 1;
                fwrite(xcb_get_property_value(p), 1, (size_t)xcb_get_property_value_length(p), stdout);
                free(p);
                xcb_disconnect(c);
                return 0;
            }
            free(e);
        }
        if (poll(&fd, 1, 5000) <= 0) return 1;
    }
}
