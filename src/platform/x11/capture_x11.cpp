// Monitor capture on X11: monitors from RandR, pixels through MIT-SHM
// (a shared-memory grab is several times faster than a plain GetImage,
// which stays as the fallback).
#include "platform/platform.h"
#include "platform/x11/xcb_util.h"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace platform {

namespace {

std::runtime_error capture_error(const std::string& what) {
    return std::runtime_error(what);
}

xcb_screen_t* default_screen(xcb_connection_t* conn, int screen_number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
}

bool is_bounding_box_of_others(const std::vector<MonitorRect>& all, size_t index) {
    if (all.size() < 3) return false;  // with one other, "bounding box" is just a duplicate
    int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i == index) continue;
        left = std::min(left, all[i].left);
        top = std::min(top, all[i].top);
        right = std::max(right, all[i].left + all[i].width);
        bottom = std::max(bottom, all[i].top + all[i].height);
    }
    const MonitorRect& m = all[index];
    return m.left == left && m.top == top && m.left + m.width == right && m.top + m.height == bottom;
}

// A shared-memory segment that is removed whatever happens.
struct ShmSegment {
    int id = -1;
    void* addr = reinterpret_cast<void*>(-1);
    ~ShmSegment() {
        if (addr != reinterpret_cast<void*>(-1)) shmdt(addr);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
};

}  // namespace

struct CaptureContext::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    bool have_shm = false;

    ~Impl() {
        if (conn) xcb_disconnect(conn);
    }

    void check_pixel_format() const {
        const xcb_setup_t* setup = xcb_get_setup(conn);
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            throw capture_error("不支持的屏幕字节序");
        auto formats = xcb_setup_pixmap_formats_iterator(setup);
        for (; formats.rem; xcb_format_next(&formats)) {
            if (formats.data->depth == screen->root_depth) {
                if (formats.data->bits_per_pixel != 32)
                    throw capture_error("不支持的屏幕色深：" + std::to_string(screen->root_depth));
                return;
            }
        }
        throw capture_error("不支持的屏幕色深：" + std::to_string(screen->root_depth));
    }

    bool grab_shm(const MonitorRect& r, BgrxPixels& out) {
        const size_t size = static_cast<size_t>(r.width) * r.height * 4;
        ShmSegment seg;
        seg.id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (seg.id < 0) return false;
        seg.addr = shmat(seg.id, nullptr, 0);
        if (seg.addr == reinterpret_cast<void*>(-1)) return false;
        xcb_shm_seg_t xseg = xcb_generate_id(conn);
        if (auto err = make_reply(xcb_request_check(conn, xcb_shm_attach_checked(conn, xseg, seg.id, 0))))
            return false;
        auto reply = make_reply(xcb_shm_get_image_reply(
            conn,
            xcb_shm_get_image(conn, screen->root, static_cast<int16_t>(r.left), static_cast<int16_t>(r.top),
                              static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, xseg, 0),
            nullptr));
        xcb_shm_detach(conn, xseg);
        xcb_flush(conn);
        if (!reply) return false;
        const auto* bytes = static_cast<const uint8_t*>(seg.addr);
        out.data.assign(bytes, bytes + size);
        return true;
    }

    void grab_plain(const MonitorRect& r, BgrxPixels& out) {
        xcb_generic_error_t* error = nullptr;
        auto reply = make_reply(xcb_get_image_reply(
            conn,
            xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(r.left),
                          static_cast<int16_t>(r.top), static_cast<uint16_t>(r.width),
                          static_cast<uint16_t>(r.height), ~0u),
            &error));
        auto owned_error = make_reply(error);
        if (!reply)
            throw capture_error("抓取屏幕失败（X 错误 " +
                                std::to_string(error ? error->error_code : 0) + "）");
        const size_t size = static_cast<size_t>(r.width) * r.height * 4;
        if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) < size)
            throw capture_error("抓取屏幕失败：图像数据不完整");
        const uint8_t* bytes = xcb_get_image_data(reply.get());
        out.data.assign(bytes, bytes + size);
    }
};

CaptureContext::CaptureContext() : impl_(std::make_unique<Impl>()) {
    int screen_number = 0;
    impl_->conn = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(impl_->conn)) {
        const char* display = std::getenv("DISPLAY");
        throw capture_error(std::string("无法连接 X 显示服务器（DISPLAY=") + (display ? display : "") + "）");
    }
    impl_->screen = default_screen(impl_->conn, screen_number);
    if (!impl_->screen) throw capture_error("X 显示服务器没有屏幕");
    auto shm = make_reply(xcb_shm_query_version_reply(impl_->conn, xcb_shm_query_version(impl_->conn), nullptr));
    impl_->have_shm = shm != nullptr;
}

CaptureContext::~CaptureContext() = default;

std::vector<MonitorRect> CaptureContext::monitors() {
    std::vector<MonitorRect> all;
    auto reply = make_reply(xcb_randr_get_monitors_reply(
        impl_->conn, xcb_randr_get_monitors(impl_->conn, impl_->screen->root, 1), nullptr));
    if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t* m = it.data;
            if (m->width > 0 && m->height > 0) all.push_back({m->x, m->y, m->width, m->height});
        }
    }
    std::vector<MonitorRect> monitors;
    for (size_t i = 0; i < all.size(); ++i)
        if (!is_bounding_box_of_others(all, i)) monitors.push_back(all[i]);
    if (monitors.empty() && impl_->screen->width_in_pixels > 0)  // no RandR: the screen is the monitor
        monitors.push_back({0, 0, impl_->screen->width_in_pixels, impl_->screen->height_in_pixels});
    return monitors;
}

BgrxPixels CaptureContext::grab(const MonitorRect& rect) {
    if (rect.width <= 0 || rect.height <= 0) throw capture_error("显示器尺寸无效");
    impl_->check_pixel_format();
    BgrxPixels out;
    out.width = rect.width;
    out.height = rect.height;
    out.stride = rect.width * 4;
    if (!impl_->have_shm || !impl_->grab_shm(rect, out)) impl_->grab_plain(rect, out);
    return out;
}

Point cursor_position() {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    Point p;
    if (!xcb_connection_has_error(conn)) {
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        auto reply = make_reply(xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr));
        if (reply) p = {reply->root_x, reply->root_y};
    }
    xcb_disconnect(conn);
    return p;
}

}  // namespace platform
