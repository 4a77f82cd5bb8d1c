// Monitor capture on X11: monitors from RandR, pixels through MIT-SHM
// (a shared-memory grab is many times faster than a plain GetImage, which
// stays as the fallback).
#include "platform/platform.h"
#include "platform/x11/xcb_util.h"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

// One X connection of the capture; shared by the session and by every
// segment still lent out, so a segment can be detached after a reconnect.
struct Connection {
    xcb_connection_t* conn;
    explicit Connection(xcb_connection_t* c) : conn(c) {}
    ~Connection() { xcb_disconnect(conn); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// A shared-memory segment attached on both sides. The server writes into it
// only while a grab waits for its reply; after that its pixels are handed
// out as they are, without a copy.
struct Segment {
    std::shared_ptr<Connection> connection;
    void* addr = nullptr;
    size_t size = 0;
    xcb_shm_seg_t seg = 0;

    Segment() = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment() {
        if (!xcb_connection_has_error(connection->conn)) {
            xcb_shm_detach(connection->conn, seg);
            xcb_flush(connection->conn);  // the server lets go of the memory now, not at the next grab
        }
        shmdt(addr);
    }
};

// The X connection and one shared-memory segment stay open between
// captures: mapping a fresh 33 MB segment into both processes costs far more
// than the grab itself (about 2 ms for a 3840×2160 monitor once mapped).
// While an image still holds that segment (the shots of a multi-shot
// question), the next grab goes into a segment of its own, which is given
// back as soon as its image is dropped. One capture at a time holds the
// session; a changed DISPLAY or a broken connection starts afresh. Never
// destroyed: the system releases both at exit, and every segment is marked
// for removal as soon as the server has attached it.
struct Session {
    std::mutex mutex;
    std::string display;
    std::shared_ptr<Connection> connection;
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    bool have_shm = false;
    std::shared_ptr<Segment> kept;  // reused from one grab to the next

    void disconnect() {
        kept.reset();
        connection.reset();
        conn = nullptr;
        screen = nullptr;
    }

    // Connected to the display DISPLAY names now; throws with a readable text.
    void connect() {
        const char* env = std::getenv("DISPLAY");
        const std::string wanted = env ? env : "";
        if (conn && !xcb_connection_has_error(conn) && wanted == display) return;
        disconnect();
        display = wanted;
        int screen_number = 0;
        xcb_connection_t* fresh = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(fresh)) {
            xcb_disconnect(fresh);
            throw capture_error("无法连接 X 显示服务器（DISPLAY=" + wanted + "）");
        }
        connection = std::make_shared<Connection>(fresh);
        conn = fresh;
        screen = default_screen(conn, screen_number);
        if (!screen) {
            disconnect();
            throw capture_error("X 显示服务器没有屏幕");
        }
        have_shm = make_reply(xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr)) != nullptr;
    }

    // A fresh segment of `size` bytes attached on both sides; nullptr when
    // shared memory is not to be had (a remote display, say).
    std::shared_ptr<Segment> attach_segment(size_t size) {
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return nullptr;
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(conn);
        auto error = make_reply(xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, id, 0)));
        shmctl(id, IPC_RMID, nullptr);  // gone with the last detach, whatever happens
        if (error) {
            shmdt(addr);
            have_shm = false;
            return nullptr;
        }
        auto segment = std::make_shared<Segment>();
        segment->connection = connection;
        segment->addr = addr;
        segment->size = size;
        segment->seg = seg;
        return segment;
    }

    // A segment of at least `size` bytes that no image holds: the kept one
    // when it is free, else a new one.
    std::shared_ptr<Segment> free_segment(size_t size) {
        if (!have_shm) return nullptr;
        // Only this session hands out references, under its lock, so a
        // count of one cannot grow meanwhile.
        const bool kept_free = kept && kept.use_count() == 1;
        if (kept_free && kept->size >= size) return kept;
        auto fresh = attach_segment(size);
        if (fresh && (!kept || kept_free)) kept = fresh;
        return fresh;
    }
};

Session& session() {
    static Session* s = new Session;
    return *s;
}

}  // namespace

struct CaptureContext::Impl {
    std::unique_lock<std::mutex> lock{session().mutex};
    Session& s = session();

    void check_pixel_format() const {
        const xcb_setup_t* setup = xcb_get_setup(s.conn);
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) throw capture_error("不支持的屏幕字节序");
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
            if (f.data->depth != s.screen->root_depth) continue;
            if (f.data->bits_per_pixel == 32) return;
            break;
        }
        throw capture_error("不支持的屏幕色深：" + std::to_string(s.screen->root_depth));
    }

    bool grab_shm(const MonitorRect& r, BgrxPixels& out) {
        const size_t size = static_cast<size_t>(r.width) * r.height * 4;
        std::shared_ptr<Segment> segment = s.free_segment(size);
        if (!segment) return false;
        auto reply = make_reply(xcb_shm_get_image_reply(
            s.conn,
            xcb_shm_get_image(s.conn, s.screen->root, static_cast<int16_t>(r.left), static_cast<int16_t>(r.top),
                              static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment->seg, 0),
            nullptr));
        if (!reply) return false;
        const auto* bytes = static_cast<const uint8_t*>(segment->addr);
        out.lent = std::shared_ptr<const uint8_t>(segment, bytes);
        out.lent_size = size;
        return true;
    }

    void grab_plain(const MonitorRect& r, BgrxPixels& out) {
        xcb_generic_error_t* error = nullptr;
        auto reply = make_reply(xcb_get_image_reply(
            s.conn,
            xcb_get_image(s.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, s.screen->root, static_cast<int16_t>(r.left),
                          static_cast<int16_t>(r.top), static_cast<uint16_t>(r.width),
                          static_cast<uint16_t>(r.height), ~0u),
            &error));
        auto owned_error = make_reply(error);
        if (!reply)
            throw capture_error("抓取屏幕失败（X 错误 " + std::to_string(error ? error->error_code : 0) + "）");
        const size_t size = static_cast<size_t>(r.width) * r.height * 4;
        if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) < size)
            throw capture_error("抓取屏幕失败：图像数据不完整");
        const uint8_t* bytes = xcb_get_image_data(reply.get());
        out.data.assign(bytes, bytes + size);
    }
};

CaptureContext::CaptureContext() : impl_(std::make_unique<Impl>()) {
    impl_->s.connect();
}

CaptureContext::~CaptureContext() = default;

std::vector<MonitorRect> CaptureContext::monitors() {
    Session& s = impl_->s;
    std::vector<MonitorRect> all;
    auto reply = make_reply(
        xcb_randr_get_monitors_reply(s.conn, xcb_randr_get_monitors(s.conn, s.screen->root, 1), nullptr));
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
    if (monitors.empty() && s.screen->width_in_pixels > 0)  // no RandR: the screen is the monitor
        monitors.push_back({0, 0, s.screen->width_in_pixels, s.screen->height_in_pixels});
    return monitors;
}

BgrxPixels CaptureContext::grab(const MonitorRect& rect) {
    if (rect.width <= 0 || rect.height <= 0) throw capture_error("显示器尺寸无效");
    impl_->check_pixel_format();
    BgrxPixels out;
    out.width = rect.width;
    out.height = rect.height;
    out.stride = rect.width * 4;
    if (!impl_->grab_shm(rect, out)) impl_->grab_plain(rect, out);
    return out;
}

Point cursor_position() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    try {
        s.connect();
    } catch (const std::runtime_error&) {
        return {};
    }
    auto reply = make_reply(xcb_query_pointer_reply(s.conn, xcb_query_pointer(s.conn, s.screen->root), nullptr));
    return reply ? Point{reply->root_x, reply->root_y} : Point{};
}

}  // namespace platform
