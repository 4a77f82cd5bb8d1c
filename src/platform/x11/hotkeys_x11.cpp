// Global hotkeys on X11: passive key grabs on the root window of the
// toolkit's own connection (its event loop reads the presses), translated
// from the Windows modifier flags and virtual-key codes the program uses.
#include "platform/platform.h"
#include "platform/x11/xcb_util.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstring>
#include <map>
#include <set>

namespace platform {

namespace {

constexpr uint16_t kRelevantMods =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

struct Grab {
    xcb_keycode_t keycode = 0;
    uint16_t mods = 0;
    std::vector<uint16_t> variants;  // the masks actually grabbed
};

xcb_connection_t* g_conn = nullptr;
std::map<int, Grab> g_grabs;
// Keys of ours currently held down: a held combination gives one press, as
// with HOTKEY_NO_REPEAT on Windows, whether or not the server reports repeats
// as press/release pairs.
std::map<xcb_keycode_t, xcb_timestamp_t> g_down;
std::map<xcb_keycode_t, xcb_timestamp_t> g_last_release;

xcb_window_t root_of(xcb_connection_t* conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    return xcb_setup_roots_iterator(setup).data->root;
}

// The keysym a Windows virtual-key code stands for (0 when unknown).
xcb_keysym_t keysym_for(unsigned vk) {
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
    switch (vk) {
    case 192: return XK_grave;
    case 27: return XK_Escape;
    case 9: return XK_Tab;
    case 32: return XK_space;
    case 13: return XK_Return;
    default: break;
    }
    // Other letters arrive as the code point of their upper-case form.
    if (vk >= 0xC0 && vk <= 0xFF) return vk;  // Latin-1 keysyms equal the code point
    if (vk > 0xFF) return 0x01000000u | vk;    // Unicode keysyms
    return 0;
}

uint16_t x_mods_for(unsigned mods) {
    uint16_t x = 0;
    if (mods & HOTKEY_ALT) x |= XCB_MOD_MASK_1;
    if (mods & HOTKEY_CONTROL) x |= XCB_MOD_MASK_CONTROL;
    if (mods & HOTKEY_SHIFT) x |= XCB_MOD_MASK_SHIFT;
    if (mods & HOTKEY_WIN) x |= XCB_MOD_MASK_4;
    return x;
}

uint16_t numlock_mask(xcb_connection_t* conn) {
    xcb_keycode_t numlock = keycode_for_keysym(conn, XK_Num_Lock);
    if (!numlock) return 0;
    auto reply = make_reply(xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr));
    if (!reply) return 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int per = reply->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod)
        for (int i = 0; i < per; ++i)
            if (codes[mod * per + i] == numlock) return static_cast<uint16_t>(1u << mod);
    return 0;
}

void ungrab(xcb_connection_t* conn, const Grab& grab) {
    xcb_window_t root = root_of(conn);
    for (uint16_t mask : grab.variants) xcb_ungrab_key(conn, grab.keycode, root, mask);
    xcb_flush(conn);
}

}  // namespace

void set_native_display(void* connection) {
    g_conn = static_cast<xcb_connection_t*>(connection);
}

bool register_hotkey(int id, unsigned modifiers, unsigned virtual_key) {
    if (!g_conn || g_grabs.count(id)) return false;
    xcb_keysym_t sym = keysym_for(virtual_key);
    if (!sym) return false;
    xcb_keycode_t keycode = keycode_for_keysym(g_conn, sym);
    if (!keycode) return false;

    Grab grab;
    grab.keycode = keycode;
    grab.mods = x_mods_for(modifiers);
    const uint16_t numlock = numlock_mask(g_conn);
    const xcb_window_t root = root_of(g_conn);
    // The same combination with CapsLock and NumLock on or off.
    std::set<uint16_t> masks;
    for (int extra : {0, int(XCB_MOD_MASK_LOCK), int(numlock), int(numlock | XCB_MOD_MASK_LOCK)})
        masks.insert(static_cast<uint16_t>(grab.mods | extra));
    for (uint16_t mask : masks) {
        xcb_void_cookie_t cookie = xcb_grab_key_checked(g_conn, 1, root, mask, keycode,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (auto error = make_reply(xcb_request_check(g_conn, cookie))) {
            ungrab(g_conn, grab);  // another client holds it: undo what we took
            return false;
        }
        grab.variants.push_back(mask);
    }
    g_grabs[id] = grab;
    return true;
}

void unregister_hotkey(int id) {
    auto it = g_grabs.find(id);
    if (it == g_grabs.end()) return;
    if (g_conn) ungrab(g_conn, it->second);
    g_down.erase(it->second.keycode);
    g_grabs.erase(it);
}

std::optional<int> hotkey_id_of(const char* event_type, void* message) {
    if (!event_type || !message || std::strcmp(event_type, "xcb_generic_event_t") != 0)
        return std::nullopt;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_RELEASE) {
        auto* key = reinterpret_cast<xcb_key_release_event_t*>(event);
        if (g_down.erase(key->detail)) g_last_release[key->detail] = key->time;
        return std::nullopt;
    }
    if (type != XCB_KEY_PRESS) return std::nullopt;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    const uint16_t mods = key->state & kRelevantMods;
    for (const auto& [id, grab] : g_grabs) {
        if (grab.keycode != key->detail || grab.mods != mods) continue;
        // An auto-repeat: either no release since the press, or a synthetic
        // release stamped with the same time as this press.
        auto released = g_last_release.find(key->detail);
        bool repeat = g_down.count(key->detail) ||
                      (released != g_last_release.end() && released->second == key->time);
        g_down[key->detail] = key->time;
        if (repeat) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

}  // namespace platform
