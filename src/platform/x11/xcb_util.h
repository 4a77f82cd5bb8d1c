// Small helpers shared by the X11 files: owned replies and keymap lookups.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace platform {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

template <typename T>
XcbReply<T> make_reply(T* reply) {
    return XcbReply<T>(reply);
}

// The first keycode whose unshifted or shifted symbol is `keysym`; 0 when
// the keymap has none.
xcb_keycode_t keycode_for_keysym(xcb_connection_t* conn, xcb_keysym_t keysym);

}  // namespace platform
