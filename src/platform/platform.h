// The operating-system layer: everything that differs between Windows and
// Linux/X11 lives behind these functions. No Qt here, so the Win32 half
// compiles and is tested on its own (MinGW-w64 + Wine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// ---- process -------------------------------------------------------------

// Libraries loaded from now on come from the program's own folder and the
// system's, never from the current folder or PATH, where anyone may have
// put a DLL of a system library's name. Call first thing. Never fails.
void restrict_library_search();

// Takes the per-session single-instance guard and keeps it for the life of
// the process. False when another instance already holds it; any other
// failure counts as "first instance" so the program still starts.
bool acquire_single_instance();

// Shows a plain modal message box (one OK button, no icon, no owner) and
// returns once it is dismissed. False when this platform has no native box
// that works without a GUI toolkit; the caller then shows one itself.
bool show_native_message_box(const std::string& title_utf8, const std::string& text_utf8);

// Declares per-monitor DPI awareness; call before any window exists. Never fails.
void enable_dpi_awareness();

// Absolute folder of the running executable, UTF-8, without trailing separator.
std::string executable_dir();

// Keeps the GUI toolkit from loading an OpenGL stack that nothing here draws
// with (on X11 its GL integration pulls in the whole software rasteriser);
// a choice the user's environment already made stands. Call before the
// toolkit's application object exists. Never fails.
void avoid_opengl_stack();

// On a Wayland session, keeps the GUI toolkit on X11 (Xwayland), whatever
// toolkit plugins are installed or the environment asks for: the hotkeys
// are X key grabs on the toolkit's own X connection, which a Wayland plugin
// does not have. Call before the toolkit's application object exists.
// Never fails.
void keep_toolkit_on_x11();

// Hands memory that the allocator keeps free back to the system, after the
// large temporary buffers of a question are gone. Never fails.
void release_free_memory();

// A line for the debug log when the desktop session keeps the program from
// doing its work fully, else nothing. On a Wayland session (XDG_SESSION_TYPE
// or WAYLAND_DISPLAY) the program runs through Xwayland: its key grabs see
// no key pressed while a Wayland window has the focus (the session trigger
// works whatever has it), and the screen is captured only through the
// desktop's Screenshot portal.
std::optional<std::string> session_limits_note();

// Ends the process at once with `status`, after flushing the C streams. No
// exit handler, destructor or library teardown runs: another thread may
// still be inside a library (a TLS handshake, a name lookup) and hold the
// locks that its teardown would wait for. Linux: _Exit; Windows: the
// process terminates itself, so no DLL receives its detach notification.
[[noreturn]] void end_process_now(int status);

// ---- crashes ---------------------------------------------------------------

// From now on a fatal fault of this process leaves a trace before the
// process ends as it would have: one line appended to `log_path` in the
// debug log's form ("[HH:MM:SS] crash: <what> at <module>+0x<offset>" and
// CR LF; <what> is the signal's name on Linux, the exception code on
// Windows) and, on Windows, a small dump (the threads and their stacks, no
// heap) in `dump_folder`, of which the newest three are kept. The trace
// holds nothing the program read or sent. Call once, early, from the main
// thread. Never fails; a trace that cannot be written is skipped.
void install_crash_trace(const std::string& log_path, const std::string& dump_folder);

// Call first on every thread the program starts. On Linux the thread gets a
// stack of its own for the crash trace's handler (freed when the thread
// ends), so that a stack overflow there leaves its line too; Windows'
// trace needs nothing per thread. Never fails.
void prepare_thread_for_crash_trace();

// ---- files ----------------------------------------------------------------
// Paths are std::string: UTF-8 on Windows; elsewhere the file system's own
// bytes (UTF-8 in practice).

// The separator between a folder and a name in the system's own form.
char path_separator();

// True where paths are UTF-8 text (Windows); false where they are the file
// system's bytes and go through the toolkit's own file-name encoding.
bool file_names_are_utf8();

// Replaces the file at `path` by `bytes` in one step: a temporary file in the
// same folder (private to the user), flushed to disk, then renamed over
// `path`. False on any failure; the temporary is then removed and the old
// file is left as it was. On Windows a target that another program holds
// open is waited for (1.6 s at most); one that can never be replaced (read
// only, a folder) fails at once. The temporary's name carries the process id, and
// temporaries of processes that no longer exist (a save killed before its
// rename) are removed first. Never throws.
bool replace_file(const std::string& path, const std::string& bytes);

// What reading a whole file found.
enum class ReadResult {
    read,        // `bytes` holds the whole content
    missing,     // nothing at that path
    too_large,   // a file of more than the bytes asked for
    unreadable,  // something is there but cannot be read
};

struct FileRead {
    ReadResult result = ReadResult::unreadable;
    std::string bytes;
};

// Reads the whole file at `path`, at most `max_bytes`. Unreadable: no
// permission, a folder or anything else that is no plain file (a FIFO is
// never waited on), a failing read, and on Windows a file that another
// program still holds open without sharing after the same waits as
// replace_file. Never throws.
FileRead read_file(const std::string& path, std::size_t max_bytes);

// Appends `bytes` with a single write, creating the file (private to the
// user) when missing, so lines of different threads and processes never
// interleave. False when the file cannot be opened or written.
bool append_to_file(const std::string& path, const std::string& bytes);

// The folder under which the program keeps its per-user data folder:
// %APPDATA% when set (on every system); otherwise the system's per-user
// configuration folder ($XDG_CONFIG_HOME, default ~/.config) on Linux, and
// "" on Windows (the caller then uses the home folder). "" when unknown.
std::string user_data_root();

// The folder that held an earlier version's per-user data folder, to be
// taken over once; "" where there is none (Windows, or APPDATA set).
std::string legacy_data_root();

// ---- network --------------------------------------------------------------

// Trust anchors for TLS besides, or instead of, the system's own, as libcurl
// takes them; both empty: libcurl's default (the system's store on Windows).
struct TrustAnchors {
    std::string bundle_file;  // CURLOPT_CAINFO
    std::string folder;       // CURLOPT_CAPATH
};

// Linux: the variables that OpenSSL and the curl tool read (CURL_CA_BUNDLE,
// else SSL_CERT_FILE and SSL_CERT_DIR). Windows: always the system store;
// those variables, which other programs set for their own OpenSSL, would
// put the whole trust in one file. Only the programs built for the tests
// read a bundle of theirs there (KELVANE_TEST_CA_BUNDLE).
TrustAnchors trust_anchors();

// The proxies that the user's system settings give for `url`, best first,
// in libcurl's terms ("scheme://host:port"); none for a direct connection.
// std::nullopt leaves the choice to libcurl, which reads the *_proxy
// environment variables: on Linux always, on Windows when the variable for
// the URL's scheme (http_proxy, https_proxy) or all_proxy is set. On
// Windows the settings are read afresh each time; what an
// auto-configuration answers is kept, and a first answer is waited for a
// few seconds at most. Never call it on the user-interface thread. Never
// throws.
std::optional<std::vector<std::string>> system_proxies_for(const std::string& url);

// `proxy`, one of `offered` as system_proxies_for gave them, carried a
// request: it comes first in that list until the settings change.
void system_proxy_carried(const std::vector<std::string>& offered, const std::string& proxy);

// Starts finding the proxies for `url` (an auto-configuration look-up) in
// the background, so that a question soon after finds the answer ready.
// Reads the user's settings first, which can take a while: not on the
// user-interface thread. Returns at once; never throws.
void prepare_system_proxy(const std::string& url);

// Threads of this layer's own (proxy look-ups) that have not ended yet: any
// of them may be inside a system library, which a process that ends
// through its normal exit path would tear down under it.
int background_threads_running();

// ---- keys at rest --------------------------------------------------------

// True when `text` is in the protected form that protect_secret() writes
// (on any platform), so a loader can tell it apart from a plain key.
bool is_protected_secret(const std::string& text);

// Seals a secret for the current user. std::nullopt when sealing fails.
std::optional<std::string> protect_secret(const std::string& plain);

// Opens a sealed secret. std::nullopt when it cannot be opened here (another
// user or machine, a damaged value, a missing master key).
std::optional<std::string> unprotect_secret(const std::string& sealed);

// ---- global hotkeys ------------------------------------------------------
// Key codes are Windows virtual-key codes everywhere, and the modifier
// flags below have the values of the Windows ones, which Windows takes as
// they are; other systems translate both.
constexpr unsigned HOTKEY_ALT = 0x1;
constexpr unsigned HOTKEY_CONTROL = 0x2;
constexpr unsigned HOTKEY_SHIFT = 0x4;
constexpr unsigned HOTKEY_WIN = 0x8;
// A combination held down gives one press, not one per key repeat.
constexpr unsigned HOTKEY_NO_REPEAT = 0x4000;

// X11: the xcb_connection_t whose events the GUI toolkit's loop reads; key
// grabs must be made on it. Ignored on Windows (hotkeys bind to the thread).
void set_native_display(void* connection);

// Registers a system-wide hotkey under `id` for the calling thread. False
// when the system refuses (e.g. another program holds the combination).
bool register_hotkey(int id, unsigned modifiers, unsigned virtual_key);

// Releases whatever is held under `id`; releasing a free id is harmless.
void unregister_hotkey(int id);

// If `message` (a native event as the toolkit's native event filter receives
// it) is a hotkey press, the id it was registered under.
std::optional<int> hotkey_id_of(const char* event_type, void* message);

// ---- windows -------------------------------------------------------------

// Makes a top-level window non-activating, so clicks and drags on it never
// take activation from the foreground program. True when the window's style
// had to be changed now, false when it already was (or nothing was done).
bool make_non_activating(std::uintptr_t native_window);

// If `message` (a native event as a window's native event handler receives
// it) asks whether a click may activate the window, sets `*result` to the
// answer that refuses and returns true. The non-activating style alone does
// not keep every system from activating a clicked window (Wine does, and
// then hands the window to the window manager, which ends a drag on it).
bool refuse_click_activation(const char* event_type, void* message, long* result);

// ---- the GUI toolkit's side ----------------------------------------------
// These need the toolkit's application object to exist. They live in the
// library kelvane_platform_gui, so kelvane_platform itself stays Qt-free.

// Binds the hotkey functions to the toolkit's own display connection
// (X11; the capture opens and keeps a connection of its own); nothing to
// do on Windows.
void use_toolkit_display();

// True when translucent windows are composed by the system; false on an X11
// desktop without a compositing manager, where they would show black.
bool compositing_available();

// True where only the toolkit's "never accepts focus" window flag keeps a
// window out of the focus chain (X11); Windows uses make_non_activating.
bool toolkit_flag_refuses_focus();

// True where the small windows must bypass the window manager to stay
// where they are put and out of the focus: through Xwayland on a Wayland
// session, where the compositor centres a managed window and focuses it.
// False on X11 desktops, whose window managers honour both, and on Windows.
bool floating_windows_bypass_manager();

// Linux: lets any program (a shortcut bound in the desktop's own settings)
// run the two hotkeys' actions through the session bus: the methods Ask
// and Multi of kSessionTriggerInterface at kSessionTriggerPath, under the
// bus name kSessionTriggerService. Each call runs its action on the
// toolkit's thread, as a press of the hotkey would; a failure inside an
// action is dropped, as the hotkey filter drops it. Returns a line for the
// debug log when a session bus is there but the trigger cannot be offered
// on it (the name taken), else nothing. Windows: nothing to offer.
inline constexpr const char* kSessionTriggerService = "org.kelvane.Kelvane";
inline constexpr const char* kSessionTriggerPath = "/org/kelvane/Kelvane";
inline constexpr const char* kSessionTriggerInterface = "org.kelvane.Kelvane";
std::optional<std::string> offer_session_trigger(std::function<void()> ask, std::function<void()> multi);

// Linux on a Wayland session: asks the desktop's GlobalShortcuts portal for
// the two hotkeys (ids "ask" and "multi", the configured combinations as
// the preferred triggers; the desktop decides the final keys and keeps
// them for the next start), and runs `ask` or `multi` on the toolkit's
// thread when it reports one pressed. Answers come later: `log` receives a
// line when the desktop refuses or binds them. Returns a line for the log
// when the portal is not there, else nothing. X11 sessions and Windows:
// nothing is asked (the key grabs see every press).
std::optional<std::string> offer_global_shortcuts(const std::string& ask_hotkey, const std::string& multi_hotkey,
                                                  std::function<void()> ask, std::function<void()> multi,
                                                  std::function<void(const std::string&)> log);

// The portal's text form of a hotkey ("ctrl+shift+z" gives "CTRL+SHIFT+z",
// "alt+f2" "ALT+F2", "`" "grave"); "" for a text it cannot express.
std::string portal_trigger_of(const std::string& hotkey);

// ---- monitor capture -----------------------------------------------------

struct Point {
    int x = 0;
    int y = 0;
};

struct MonitorRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// A grabbed rectangle as the system delivers it: 4 bytes per pixel in the
// order blue, green, red, unused; rows top to bottom, `stride` bytes apart.
struct BgrxPixels {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> data;
};

// Receives a grab in horizontal bands, top to bottom, each band once:
// `row_count` rows starting at row `first_row` of the rectangle, in the
// layout of BgrxPixels, `stride` bytes apart. The bytes are the facility's
// own buffer and valid only during the call.
using RowSink = std::function<void(const std::uint8_t* rows, int first_row, int row_count, int stride)>;

// A grab that cannot show the screen: the display server gives this
// program no view of it (Xwayland under a Wayland compositor hands out
// only zero bytes), as opposed to a grab that failed. what() names the
// cause in a short readable text.
class ScreenHidden : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for the names Xwayland gives its monitors: "XWAYLAND" and a number.
bool is_xwayland_monitor_name(const std::string& name);

// True when every byte of `row_count` rows of `row_bytes` bytes each,
// `stride` bytes apart, is zero; stops at the first one that is not.
bool rows_all_zero(const std::uint8_t* rows, int row_bytes, int row_count, int stride);

// The desktop's own picture of the screen, where the display server gives
// none (Linux: the Screenshot portal, asked not to ask the user): every
// monitor in one picture, laid out as the desktop places them, at its own
// scale. std::nullopt when no such capture is at hand (no session bus, no
// portal offering it): the caller fails as before. Throws
// std::runtime_error with a readable text when the desktop was asked and
// gave no usable picture: no answer within `wait_ms` (as while it asks the
// user for permission), a refusal, a file that is not this user's own
// regular PNG. The file the desktop saved is removed once read. Waits in a
// local event loop that holds user input back; call on the toolkit's
// thread. Windows: always std::nullopt (the grab shows the screen).
std::optional<BgrxPixels> desktop_screenshot(int wait_ms);

// One capture session: opened for a single grab, released on destruction;
// one at a time. Every failure throws std::runtime_error with a readable text.
class CaptureContext {
public:
    CaptureContext();
    ~CaptureContext();
    CaptureContext(const CaptureContext&) = delete;
    CaptureContext& operator=(const CaptureContext&) = delete;

    // Pointer position in physical desktop pixels; (0, 0) when it cannot be
    // read. A method of the open session, which holds the display connection.
    Point pointer();
    // The individual monitors in the system's enumeration order.
    std::vector<MonitorRect> monitors();
    // The whole rectangle in one buffer of its own.
    BgrxPixels grab(const MonitorRect& rect);
    // The rectangle as one moment of the screen, handed over band by band.
    // X11: throws ScreenHidden before the first band when the monitor is
    // one of Xwayland's, and after the last when every byte was zero.
    // X11 reads it through a small buffer kept between grabs, so a whole
    // frame is never held; Windows copies the whole rectangle at once (one
    // blit: nothing moves between bands), hands it over as one band, and
    // frees it when the call ends.
    void grab_rows(const MonitorRect& rect, const RowSink& sink);
    // Makes and touches now what a first grab_rows of the rectangle would
    // otherwise make and touch for the first time (X11's kept shared
    // memory, on both sides of the connection; nothing where a grab keeps
    // nothing between calls), and gives
    // the rows of each band that grab_rows will hand it over in.
    int prepare_grab(const MonitorRect& rect);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
