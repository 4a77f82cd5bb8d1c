#include "app/app.h"

#include "app/answer_flow.h"
#include "app/log.h"
#include "app/run_end.h"
#include "app/tray.h"
#include "app/warm_start.h"
#include "base/background.h"
#include "capture/screenshot.h"
#include "hotkey/hotkey.h"
#include "platform/platform.h"
#include "settings/settings_dialog.h"
#include "windows/fonts.h"
#include "windows/overlay.h"
#include "windows/screens.h"
#include "windows/selector.h"

#include <QScreen>
#include <QTimer>

#include <utility>

// The icon is compiled into a static library; referencing its initialiser
// keeps the linker from dropping it.
static void init_resources() {
    Q_INIT_RESOURCE(resources);
}

namespace kelvane {

namespace {
constexpr int kSmokeRunMs = 6000;
}

QString _resource(const QString& name) {
    return QStringLiteral(":/") + name;
}

App::App(int& argc, char** argv, FlowSeams seams) : qapp(argc, argv) {
    // Closing a dialog or a message box must never end a tray program.
    qapp.setQuitOnLastWindowClosed(false);
    init_resources();
    install_font_fallbacks();

    cfg = load_config();

    tray = std::make_unique<Tray>(QIcon(_resource(QStringLiteral("orvid.ico"))));
    QObject::connect(tray.get(), &Tray::settings_chosen, &qapp, [this] { open_settings(); });
    QObject::connect(tray.get(), &Tray::quit_chosen, &qapp, [this] { quit(); });
    tray->show();
    // Before "started": once that line is there, the absence of this one means
    // the session was not seen as limited.
    if (const auto note = platform::session_limits_note()) log(*note);
    log("started");

    // Hotkey grabs must be made on the connection whose events Qt reads.
    platform::use_toolkit_display();
    overlay = std::make_unique<OverlayWidget>();
    multi_dlg = std::make_unique<MultiShotDialog>();
    flow = std::make_unique<AnswerFlow>(cfg, *overlay, *multi_dlg, std::move(seams));
    AnswerFlow* f = flow.get();
    _hk_filter = std::make_unique<HotkeyFilter>(std::map<int, std::function<void()>>{
        {HK_TRIGGER, [f] { f->on_trigger(); }},
        {HK_MULTI, [f] { f->on_multi_key(); }},
        {HK_ESC, [f] { f->on_esc(); }},
        {HK_RECALL, [f] { f->on_recall(); }},
    });
    qapp.installNativeEventFilter(_hk_filter.get());
    flow->start();
    // A shortcut of the desktop's own can call the same two actions.
    if (const auto note = platform::offer_session_trigger([f] { f->on_trigger(); }, [f] { f->on_multi_key(); }))
        log(*note);
    // On a Wayland desktop that has them, the desktop's own global shortcuts.
    auto text_of = [this](const char* member, const char* fallback) {
        const auto it = cfg.find(member);
        return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    if (const auto note = platform::offer_global_shortcuts(
            text_of("hotkey", "ctrl+shift+z"), text_of("hotkey_multi", "ctrl+shift+0"), [f] { f->on_trigger(); },
            [f] { f->on_multi_key(); }, [](const std::string& line) { log(line); }))
        log(*note);
    // Once the event loop runs: the tray icon and the first paint go first.
    QTimer::singleShot(0, &qapp, [this] { start_warm_up(warm_up_capture, cfg); });

    if (!qEnvironmentVariableIsEmpty("KELVANE_SMOKE"))
        quit_loop_after(qapp, kSmokeRunMs);
}

App::~App() {
    if (_hk_filter) qapp.removeNativeEventFilter(_hk_filter.get());
}

int App::exec() {
    return qapp.exec();
}

void App::open_settings() {
    // A new dialog every time, over the live record; destroyed on return.
    SettingsDialog dialog(cfg);
    dialog.adjustSize();
    // Near the bottom-left corner of the screen under the pointer.
    if (QScreen* screen = _active_screen()) {
        const QRect area = screen->availableGeometry();
        dialog.move(area.left() + 24, area.bottom() - dialog.height() - 40);
    }
    if (dialog.exec() != QDialog::Accepted) return;
    save_config(cfg);
    flow->register_trigger_hotkeys();
    flow->sync_hotkeys();
}

void App::quit() {
    // Also drops an answer still queued for this pass of the event loop.
    flow->stop();
    qapp.quit();
}

int App::finish(int status) {
    return end_run(*tray, status, detached_jobs_running(), &platform::end_process_now);
}

}  // namespace kelvane
