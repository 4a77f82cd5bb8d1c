// The X11 half of the platform layer on a real (virtual) X server: key
// grabs, the key-press dispatch, monitors, pointer and pixels.
#include "platform/platform.h"
#include "support/x11_client.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <poll.h>
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned kAlt = platform::HOTKEY_ALT, kCtrl = platform::HOTKEY_CONTROL, kShift = platform::HOTKEY_SHIFT,
                   kNoRepeat = platform::HOTKEY_NO_REPEAT;

int sh(const std::string& command) {
    return std::system(command.c_str());
}

using kelvane::test::XClient;

class Hotkeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(xcb_connection_has_error(ui.conn));
        platform::set_native_display(ui.conn);
    }
    void TearDown() override {
        for (int id = 1; id <= 9; ++id) platform::unregister_hotkey(id);
        platform::set_native_display(nullptr);
    }

    // Runs `keys` (an xdotool command line) followed by a marker hotkey, and
    // returns the hotkey ids of the presses that reached the UI connection
    // before the marker. The X server handles xdotool's requests in order and
    // delivers events to a client in order: nothing of `keys` comes later.
    std::vector<int> presses_before_marker(const std::string& keys) {
        constexpr int kMarker = 9;
        EXPECT_TRUE(platform::register_hotkey(kMarker, kAlt | kShift | kNoRepeat, 122));  // Alt+Shift+F11
        xcb_flush(ui.conn);
        EXPECT_EQ(sh(keys + " alt+shift+F11"), 0);
        std::vector<int> ids;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            pollfd pfd{xcb_get_file_descriptor(ui.conn), POLLIN, 0};
            poll(&pfd, 1, 50);
            while (xcb_generic_event_t* ev = xcb_poll_for_event(ui.conn)) {
                const auto id = platform::hotkey_id_of("xcb_generic_event_t", ev);
                free(ev);
                if (id == kMarker) {
                    platform::unregister_hotkey(kMarker);
                    return ids;
                }
                if (id) ids.push_back(*id);
            }
        }
        ADD_FAILURE() << "the marker key never arrived";
        platform::unregister_hotkey(kMarker);
        return ids;
    }

    XClient ui;
};

TEST_F(Hotkeys, APressReachesItsIdWhileAnotherWindowHasFocus) {
    ASSERT_TRUE(platform::register_hotkey(1, kCtrl | kShift | kNoRepeat, 'Z'));
    ASSERT_TRUE(platform::register_hotkey(2, kCtrl | kShift | kNoRepeat, '0'));
    EXPECT_EQ(presses_before_marker("xdotool key ctrl+shift+z ctrl+shift+0 ctrl+z z"), (std::vector<int>{1, 2}));
}

TEST_F(Hotkeys, CapsLockAndNumLockDoNotMatter) {
    ASSERT_TRUE(platform::register_hotkey(1, kCtrl | kShift | kNoRepeat, 'Z'));
    EXPECT_EQ(presses_before_marker("xdotool key Caps_Lock ctrl+shift+z Caps_Lock Num_Lock ctrl+shift+z Num_Lock"),
              (std::vector<int>{1, 1}));
}

TEST_F(Hotkeys, ReleasedHotkeysNoLongerFireAndAreFreeForOthers) {
    ASSERT_TRUE(platform::register_hotkey(3, kNoRepeat, 27));
    platform::unregister_hotkey(3);
    platform::unregister_hotkey(3);  // twice is harmless
    platform::unregister_hotkey(8);  // never registered
    EXPECT_TRUE(presses_before_marker("xdotool key Escape").empty());
    XClient other;
    EXPECT_TRUE(other.grab(other.keycode_of(XK_Escape), 0));
}

TEST_F(Hotkeys, ACombinationHeldByAnotherClientIsRefusedAndNothingStaysGrabbed) {
    XClient other;
    xcb_keycode_t q = other.keycode_of(XK_q);
    // The other client holds only the CapsLock variant, so the plain grab
    // succeeds first and must be undone when the second variant fails.
    ASSERT_TRUE(other.grab(q, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_LOCK));
    EXPECT_FALSE(platform::register_hotkey(5, kCtrl | kAlt | kNoRepeat, 'Q'));
    XClient third;
    EXPECT_TRUE(third.grab(q, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
}

TEST_F(Hotkeys, EveryKeyOfTheGrammarMapsToAKey) {
    struct Case { unsigned vk; const char* name; };
    const Case keys[] = {{'A', "A"}, {'Z', "Z"}, {'0', "0"}, {'9', "9"}, {112, "F1"}, {123, "F12"},
                         {192, "`"}, {27, "Esc"}, {9, "Tab"}, {32, "Space"}, {13, "Return"}};
    int id = 1;
    for (const Case& k : keys) {
        EXPECT_TRUE(platform::register_hotkey(id, kCtrl | kAlt | kShift | kNoRepeat, k.vk)) << k.name;
        platform::unregister_hotkey(id);
    }
    // A letter the keymap does not have (É on a US layout) cannot be grabbed.
    EXPECT_FALSE(platform::register_hotkey(id, kCtrl | kNoRepeat, 201));
}

TEST_F(Hotkeys, HoldingTheCombinationGivesOnePress) {
    ASSERT_TRUE(platform::register_hotkey(1, kCtrl | kNoRepeat, 'K'));
    xcb_keycode_t k = ui.keycode_of(XK_k);
    auto event = [&](uint8_t type, xcb_timestamp_t time) {
        xcb_key_press_event_t ev{};
        ev.response_type = type;
        ev.detail = k;
        ev.time = time;
        ev.state = XCB_MOD_MASK_CONTROL;
        return platform::hotkey_id_of("xcb_generic_event_t", &ev);
    };
    EXPECT_EQ(event(XCB_KEY_PRESS, 10), 1);
    EXPECT_EQ(event(XCB_KEY_PRESS, 20), std::nullopt);    // repeat without release
    EXPECT_EQ(event(XCB_KEY_RELEASE, 30), std::nullopt);
    EXPECT_EQ(event(XCB_KEY_PRESS, 30), std::nullopt);    // repeat reported as release + press
    EXPECT_EQ(event(XCB_KEY_RELEASE, 40), std::nullopt);
    EXPECT_EQ(event(XCB_KEY_PRESS, 55), 1);               // a new press
    EXPECT_EQ(platform::hotkey_id_of("some_other_event", nullptr), std::nullopt);
}

TEST_F(Hotkeys, RegisteringWithoutADisplayFails) {
    platform::set_native_display(nullptr);
    EXPECT_FALSE(platform::register_hotkey(1, kCtrl | kNoRepeat, 'Z'));
}

TEST(Capture, GrabsTheMonitorPixelsInBgrxOrder) {
    ASSERT_EQ(sh("xsetroot -solid '#123456'"), 0);
    platform::CaptureContext ctx;
    auto monitors = ctx.monitors();
    ASSERT_FALSE(monitors.empty());
    auto pixels = ctx.grab(monitors.front());
    ASSERT_EQ(pixels.width, monitors.front().width);
    ASSERT_EQ(pixels.height, monitors.front().height);
    ASSERT_EQ(pixels.data.size(), static_cast<size_t>(pixels.stride) * pixels.height);
    for (auto [x, y] : {std::pair{0, 0}, {pixels.width - 1, pixels.height - 1}, {pixels.width / 2, 7}}) {
        const uint8_t* p = &pixels.data[static_cast<size_t>(y) * pixels.stride + x * 4];
        EXPECT_EQ(p[0], 0x56);
        EXPECT_EQ(p[1], 0x34);
        EXPECT_EQ(p[2], 0x12);
    }
}

// Xwayland under a Wayland compositor answers every grab with zero bytes:
// a black root gives the same frame here.
TEST(Capture, AFrameOfZeroBytesShowsNothingAndSaysSo) {
    ASSERT_EQ(sh("xsetroot -solid '#000000'"), 0);
    platform::CaptureContext ctx;
    const platform::MonitorRect monitor = ctx.monitors().front();
    int rows_seen = 0;
    try {
        ctx.grab_rows(monitor, [&](const uint8_t*, int, int row_count, int) { rows_seen += row_count; });
        ADD_FAILURE() << "an all-zero frame was taken for a picture";
    } catch (const platform::ScreenHidden& e) {
        EXPECT_NE(std::string(e.what()).find("全为零"), std::string::npos) << e.what();
    }
    EXPECT_EQ(rows_seen, monitor.height);
    // One pixel that is not black is a picture.
    ASSERT_EQ(sh("xsetroot -solid '#000001'"), 0);
    EXPECT_NO_THROW(ctx.grab(monitor));
}

// Bytes of each shared-memory segment this process has mapped (System V
// mappings).
std::vector<size_t> mapped_segments() {
    std::ifstream maps("/proc/self/maps");
    std::vector<size_t> sizes;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("SYSV") == std::string::npos) continue;
        unsigned long begin = 0, end = 0;
        std::sscanf(line.c_str(), "%lx-%lx", &begin, &end);
        sizes.push_back(end - begin);
    }
    return sizes;
}

struct Band {
    int first_row, row_count, stride;
    uint32_t first_pixel;
};

std::vector<Band> grab_bands(platform::CaptureContext& ctx, const platform::MonitorRect& monitor) {
    std::vector<Band> bands;
    ctx.grab_rows(monitor, [&](const uint8_t* rows, int first_row, int row_count, int stride) {
        bands.push_back({first_row, row_count, stride, uint32_t(rows[2]) << 16 | uint32_t(rows[1]) << 8 | rows[0]});
    });
    return bands;
}

TEST(Capture, GrabsComeInBandsThroughOneSmallKeptSegment) {
    ASSERT_EQ(sh("xsetroot -solid '#102030'"), 0);
    platform::CaptureContext ctx;
    const platform::MonitorRect monitor = ctx.monitors().front();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::vector<Band> bands = grab_bands(ctx, monitor);
        ASSERT_GT(bands.size(), 2u) << "a whole frame went through at once";
        int next = 0;
        for (const Band& b : bands) {
            EXPECT_EQ(b.first_row, next) << "bands out of order or overlapping";
            EXPECT_EQ(b.stride, monitor.width * 4);
            EXPECT_LE(size_t(b.row_count) * b.stride, size_t(1) << 20);
            EXPECT_EQ(b.first_pixel, 0x102030u);
            next = b.first_row + b.row_count;
        }
        EXPECT_EQ(next, monitor.height);
        // One segment, kept and reused: two bands, far less than a frame.
        const std::vector<size_t> segments = mapped_segments();
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_LE(segments[0], (size_t(2) << 20) + 4096);
    }
}

// Resident bytes of the shared-memory segments this process has mapped.
size_t resident_segment_bytes() {
    std::ifstream smaps("/proc/self/smaps");
    size_t resident = 0;
    bool in_segment = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long begin = 0, end = 0, kib = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2)  // a mapping's first line
            in_segment = line.find("SYSV") != std::string::npos;
        else if (in_segment && std::sscanf(line.c_str(), "Rss: %lu kB", &kib) == 1)
            resident += kib * 1024;
    }
    return resident;
}

TEST(Capture, APreparedGrabFindsItsSegmentMadeAndTouched) {
    ASSERT_EQ(sh("xsetroot -solid '#708090'"), 0);
    // In a process of its own: an earlier test's grab has made and touched
    // the segment of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::CaptureContext ctx;
            const platform::MonitorRect monitor = ctx.monitors().front();
            const int band_rows = ctx.prepare_grab(monitor);
            const std::vector<size_t> segments = mapped_segments();
            if (segments.size() != 1) {
                std::fprintf(stderr, "%zu segments made ahead of the grab\n", segments.size());
                std::exit(1);
            }
            if (resident_segment_bytes() < segments[0]) {
                std::fprintf(stderr, "%zu of %zu bytes touched\n", resident_segment_bytes(), segments[0]);
                std::exit(1);
            }
            const std::vector<Band> bands = grab_bands(ctx, monitor);
            if (bands.front().first_pixel != 0x708090u || mapped_segments() != segments) {
                std::fprintf(stderr, "the grab did not use the prepared segment\n");
                std::exit(1);
            }
            if (bands.front().row_count != band_rows) {
                std::fprintf(stderr, "bands of %d rows, not the %d told\n", bands.front().row_count, band_rows);
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Minor page faults the X server has taken so far: the server is the peer
// of a connection of our own.
long server_page_faults() {
    static const pid_t server = [] {
        xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
        ucred peer{};
        socklen_t size = sizeof peer;
        const bool known = !xcb_connection_has_error(conn) &&
                           getsockopt(xcb_get_file_descriptor(conn), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
        xcb_disconnect(conn);
        return known ? peer.pid : pid_t(0);
    }();
    if (server <= 0) return -1;
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return -1;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt.
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    for (int i = 0; i < 8; ++i) fields >> field;
    return std::stol(field);
}

// The server writes the segment through a mapping of its own, and pays a
// fault for each page the first time: that belongs to the preparation too.
TEST(Capture, APreparedGrabCostsTheServerNoFirstTouches) {
    ASSERT_EQ(sh("xsetroot -solid '#304050'"), 0);
    ASSERT_GE(server_page_faults(), 0) << "the X server's page faults cannot be read";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::CaptureContext ctx;
            const platform::MonitorRect monitor = ctx.monitors().front();
            ctx.prepare_grab(monitor);
            const long pages = static_cast<long>(mapped_segments().at(0) / 4096);
            const long before = server_page_faults();
            grab_bands(ctx, monitor);
            const long faults = server_page_faults() - before;
            if (faults > pages / 4) {
                std::fprintf(stderr, "the first grab cost the server %ld faults (the segment has %ld pages)\n",
                             faults, pages);
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Capture, ASinkThatFailsMidwayLeavesTheNextGrabWhole) {
    ASSERT_EQ(sh("xsetroot -solid '#405060'"), 0);
    platform::CaptureContext ctx;
    const platform::MonitorRect monitor = ctx.monitors().front();
    int calls = 0;
    EXPECT_THROW(ctx.grab_rows(monitor,
                               [&](const uint8_t*, int, int, int) {
                                   if (++calls == 2) throw std::runtime_error("sink gave up");
                               }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    const auto pixels = ctx.grab(monitor);
    ASSERT_EQ(pixels.data.size(), size_t(pixels.stride) * pixels.height);
    const uint8_t* last = &pixels.data[pixels.data.size() - 4];
    EXPECT_EQ(uint32_t(last[2]) << 16 | uint32_t(last[1]) << 8 | last[0], 0x405060u);
    EXPECT_EQ(grab_bands(ctx, monitor).front().first_pixel, 0x405060u) << "the grab after a failed one is not whole";
}

TEST(Capture, OneMonitorIsTheWholeScreen) {
    platform::CaptureContext ctx;
    auto monitors = ctx.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].left, 0);
    EXPECT_EQ(monitors[0].top, 0);
    EXPECT_EQ(monitors[0].width, 1920);
    EXPECT_EQ(monitors[0].height, 1080);
}

TEST(Capture, SplitMonitorsComeInOrderWithoutTheirBoundingBox) {
    ASSERT_EQ(sh("xrandr --setmonitor LEFT 1200/300x1080/270+0+0 none && "
                 "xrandr --setmonitor RIGHT 720/180x600/150+1200+0 none"), 0);
    platform::CaptureContext ctx;
    auto monitors = ctx.monitors();
    sh("xrandr --delmonitor LEFT; xrandr --delmonitor RIGHT");
    std::vector<std::tuple<int, int, int, int>> got;
    for (auto m : monitors) got.emplace_back(m.left, m.top, m.width, m.height);
    EXPECT_EQ(got, (std::vector<std::tuple<int, int, int, int>>{{0, 0, 1200, 1080}, {1200, 0, 720, 600}}));
    // A grab of the right-hand monitor has its size.
    auto pixels = ctx.grab(monitors.at(1));
    EXPECT_EQ(pixels.width, 720);
    EXPECT_EQ(pixels.height, 600);
}

TEST(Capture, PointerPositionIsReadFromTheServer) {
    ASSERT_EQ(sh("xdotool mousemove 123 456"), 0);
    platform::CaptureContext ctx;
    auto p = ctx.pointer();
    EXPECT_EQ(p.x, 123);
    EXPECT_EQ(p.y, 456);
}

TEST(Capture, NoDisplayGivesAReadableError) {
    const char* display = std::getenv("DISPLAY");
    std::string saved = display ? display : "";
    setenv("DISPLAY", ":9999", 1);
    try {
        platform::CaptureContext ctx;
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(":9999"), std::string::npos) << e.what();
    }
    setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
