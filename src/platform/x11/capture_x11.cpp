// Monitor capture on X11: monitors from RandR, pixels through MIT-SHM in
// bands (a shared-memory grab is many times faster than a plain GetImage,
// which stays as the fallback).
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
#include <utility>
#include <vector>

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

// A shared-memory segment attached on both sides.
struct Segment {
    void* addr = nullptr;
    size_t size = 0;
    xcb_shm_seg_t seg = 0;
};

// Bytes of one band of a grab. Two bands are in flight at once: the server
// fills one while the caller reads the other.
constexpr size_t kBandBytes = size_t(1) << 20;

int band_rows(int width) {
    return std::max(1, static_cast<int>(kBandBytes / (static_cast<size_t>(width) * 4)));
}

// The X connection and one small shared-memory segment stay open between
// captures: mapping fresh memory into both processes costs far more than a
// grab (the first touch of each page is slow on virtual machines), and a
// segment for two bands is all a grab needs however large the monitor.
// One capture at a time holds the session; a changed DISPLAY or a broken
// connection starts afresh. Never destroyed: the system releases both at
// exit, and the segment is marked for removal as soon as the server has
// attached it.
struct Session {
    std::mutex mutex;
    std::string display;
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    bool have_shm = false;
    Segment segment;

    void release_segment() {
        if (!segment.addr) return;
        if (conn && !xcb_connection_has_error(conn)) {
            xcb_shm_detach(conn, segment.seg);
            xcb_flush(conn);
        }
        shmdt(segment.addr);
        segment = Segment{};
    }

    void disconnect() {
        release_segment();
        if (conn) xcb_disconnect(conn);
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
        conn = fresh;
        screen = default_screen(conn, screen_number);
        if (!screen) {
            disconnect();
            throw capture_error("X 显示服务器没有屏幕");
        }
        have_shm = make_reply(xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr)) != nullptr;
    }

    // The kept segment, grown to at least `size` bytes when smaller; nullptr
    // when shared memory is not to be had (a remote display, say).
    const Segment* segment_of(size_t size) {
        if (!have_shm) return nullptr;
        if (segment.addr && segment.size >= size) return &segment;
        release_segment();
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
        segment = Segment{addr, size, seg};
        return &segment;
    }
};

Session& session() {
    static Session* s = new Session;
    return *s;
}

// A reply asked for and not read yet; discarded when the grab ends early
// (a sink that throws), so that the connection stays in step.
class PendingReply {
public:
    explicit PendingReply(xcb_connection_t* conn) : conn_(conn) {}
    ~PendingReply() {
        if (pending_) xcb_discard_reply(conn_, cookie_.sequence);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void set(xcb_shm_get_image_cookie_t cookie) {
        cookie_ = cookie;
        pending_ = true;
    }
    xcb_shm_get_image_cookie_t take() {
        pending_ = false;
        return cookie_;
    }

private:
    xcb_connection_t* conn_;
    xcb_shm_get_image_cookie_t cookie_{};
    bool pending_ = false;
};

bool same_rect(const MonitorRect& a, const MonitorRect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

}  // namespace

struct CaptureContext::Impl {
    std::unique_lock<std::mutex> lock{session().mutex};
    Session& s = session();
    // Monitors of the last listing that Xwayland made, with their names: a
    // Wayland compositor gives X clients no view of what they show.
    std::vector<std::pair<MonitorRect, std::string>> xwayland_monitors;

    void refuse_xwayland_monitor(const MonitorRect& r) const {
        for (const auto& [monitor, name] : xwayland_monitors)
            if (same_rect(monitor, r))
                throw ScreenHidden("Wayland 桌面不让 X11 程序读取屏幕（显示器 " + name + "）");
    }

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

    // Band `index` of a grab of r, into its half of the segment.
    xcb_shm_get_image_cookie_t request_band(const MonitorRect& r, const Segment& segment, int index) const {
        const int band = band_rows(r.width);
        const size_t band_bytes = static_cast<size_t>(r.width) * 4 * band;
        const int first = index * band;
        return xcb_shm_get_image(s.conn, s.screen->root, static_cast<int16_t>(r.left),
                                 static_cast<int16_t>(r.top + first), static_cast<uint16_t>(r.width),
                                 static_cast<uint16_t>(std::min(band, r.height - first)), ~0u,
                                 XCB_IMAGE_FORMAT_Z_PIXMAP, segment.seg, static_cast<uint32_t>((index % 2) * band_bytes));
    }

    // The server maps the segment on its own side, page by page as it
    // first writes there: two bands' worth of faults that a first grab
    // would otherwise pay, one band at a time, while the caller waits.
    void touch_server_side(const MonitorRect& r, const Segment& segment) const {
        const int band = band_rows(r.width);
        const int bands = std::min(2, (r.height + band - 1) / band);
        xcb_shm_get_image_cookie_t cookies[2];
        for (int index = 0; index < bands; ++index) cookies[index] = request_band(r, segment, index);
        for (int index = 0; index < bands; ++index) {
            xcb_generic_error_t* error = nullptr;
            make_reply(xcb_shm_get_image_reply(s.conn, cookies[index], &error));
            make_reply(error);  // a grab that fails now fails again, and says so, at the question
        }
    }

    // False, before any band was delivered, when shared memory fails.
    bool grab_shm(const MonitorRect& r, const RowSink& sink) {
        const int band = band_rows(r.width);
        const size_t band_bytes = static_cast<size_t>(r.width) * 4 * band;
        const Segment* segment = s.segment_of(2 * band_bytes);
        if (!segment) return false;
        auto rows_of = [&](int first) { return std::min(band, r.height - first); };
        auto request = [&](int index) { return request_band(r, *segment, index); };
        const int bands = (r.height + band - 1) / band;
        PendingReply pending(s.conn);
        pending.set(request(0));
        for (int index = 0; index < bands; ++index) {
            xcb_generic_error_t* error = nullptr;
            auto reply = make_reply(xcb_shm_get_image_reply(s.conn, pending.take(), &error));
            auto owned_error = make_reply(error);
            if (!reply) {
                if (index == 0) return false;
                throw capture_error("抓取屏幕失败（X 错误 " + std::to_string(error ? error->error_code : 0) + "）");
            }
            // The server fills the other half while this one is read: the
            // request goes out now, not with the next wait for a reply.
            if (index + 1 < bands) {
                pending.set(request(index + 1));
                xcb_flush(s.conn);
            }
            const auto* bytes = static_cast<const uint8_t*>(segment->addr) + (index % 2) * band_bytes;
            sink(bytes, index * band, rows_of(index * band), r.width * 4);
        }
        return true;
    }

    void grab_plain(const MonitorRect& r, const RowSink& sink) {
        const int band = band_rows(r.width);
        for (int first = 0; first < r.height; first += band) {
            const int rows = std::min(band, r.height - first);
            xcb_generic_error_t* error = nullptr;
            auto reply = make_reply(xcb_get_image_reply(
                s.conn,
                xcb_get_image(s.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, s.screen->root, static_cast<int16_t>(r.left),
                              static_cast<int16_t>(r.top + first), static_cast<uint16_t>(r.width),
                              static_cast<uint16_t>(rows), ~0u),
                &error));
            auto owned_error = make_reply(error);
            if (!reply)
                throw capture_error("抓取屏幕失败（X 错误 " + std::to_string(error ? error->error_code : 0) + "）");
            const size_t size = static_cast<size_t>(r.width) * rows * 4;
            if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) < size)
                throw capture_error("抓取屏幕失败：图像数据不完整");
            sink(xcb_get_image_data(reply.get()), first, rows, r.width * 4);
        }
    }
};

CaptureContext::CaptureContext() : impl_(std::make_unique<Impl>()) {
    impl_->s.connect();
}

CaptureContext::~CaptureContext() = default;

std::vector<MonitorRect> CaptureContext::monitors() {
    Session& s = impl_->s;
    std::vector<MonitorRect> all;
    std::vector<xcb_get_atom_name_cookie_t> names;
    auto reply = make_reply(
        xcb_randr_get_monitors_reply(s.conn, xcb_randr_get_monitors(s.conn, s.screen->root, 1), nullptr));
    if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t* m = it.data;
            if (m->width <= 0 || m->height <= 0) continue;
            all.push_back({m->x, m->y, m->width, m->height});
            names.push_back(xcb_get_atom_name(s.conn, m->name));
        }
    }
    impl_->xwayland_monitors.clear();
    for (size_t i = 0; i < all.size(); ++i) {
        auto name = make_reply(xcb_get_atom_name_reply(s.conn, names[i], nullptr));
        if (!name) continue;
        std::string text(xcb_get_atom_name_name(name.get()),
                         static_cast<size_t>(xcb_get_atom_name_name_length(name.get())));
        if (is_xwayland_monitor_name(text)) impl_->xwayland_monitors.emplace_back(all[i], std::move(text));
    }
    std::vector<MonitorRect> monitors;
    for (size_t i = 0; i < all.size(); ++i)
        if (!is_bounding_box_of_others(all, i)) monitors.push_back(all[i]);
    if (monitors.empty() && s.screen->width_in_pixels > 0)  // no RandR: the screen is the monitor
        monitors.push_back({0, 0, s.screen->width_in_pixels, s.screen->height_in_pixels});
    return monitors;
}

int CaptureContext::prepare_grab(const MonitorRect& rect) {
    if (rect.width <= 0 || rect.height <= 0) throw capture_error("显示器尺寸无效");
    const int band = band_rows(rect.width);
    if (const Segment* segment = impl_->s.segment_of(2 * static_cast<size_t>(rect.width) * 4 * band)) {
        std::memset(segment->addr, 0, segment->size);  // our side's first touches
        impl_->touch_server_side(rect, *segment);
    }
    return std::min(band, rect.height);
}

void CaptureContext::grab_rows(const MonitorRect& rect, const RowSink& sink) {
    if (rect.width <= 0 || rect.height <= 0) throw capture_error("显示器尺寸无效");
    impl_->refuse_xwayland_monitor(rect);
    impl_->check_pixel_format();
    // Xwayland under some compositors answers a grab with zero bytes only,
    // as if the screen were empty: such a frame is no picture of it.
    bool all_zero = true;
    const RowSink checked = [&](const uint8_t* rows, int first_row, int row_count, int stride) {
        if (all_zero) all_zero = rows_all_zero(rows, rect.width * 4, row_count, stride);
        sink(rows, first_row, row_count, stride);
    };
    if (!impl_->grab_shm(rect, checked)) impl_->grab_plain(rect, checked);
    if (all_zero) throw ScreenHidden("截到的画面全为零，读不到屏幕内容");
}

Point CaptureContext::pointer() {
    Session& s = impl_->s;
    auto reply = make_reply(xcb_query_pointer_reply(s.conn, xcb_query_pointer(s.conn, s.screen->root), nullptr));
    return reply ? Point{reply->root_x, reply->root_y} : Point{};
}

}  // namespace platform
