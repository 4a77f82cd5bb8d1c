#include "app/app.h"

#include "api/warm_start.h"
#include "app/api_worker.h"
#include "app/log.h"
#include "capture/screenshot.h"
#include "hotkey/hotkey.h"
#include "settings/settings_dialog.h"
#include "windows/fonts.h"
#include "windows/overlay.h"
#include "windows/screens.h"
#include "windows/selector.h"

#include <QAction>
#include <QMenu>
#include <QScreen>
#include <QTimer>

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

App::App(int& argc, char** argv) : qapp(argc, argv) {
    // Closing a dialog or a message box must never end a tray program.
    qapp.setQuitOnLastWindowClosed(false);
    init_resources();
    install_font_fallbacks();

    cfg = load_config();
    const auto last = cfg.find("last_answer");
    _last_answer = last != cfg.end() && last->is_string() ? last->get<std::string>() : "";
    _busy = false;
    _multi_images.clear();

    icon = QIcon(_resource(QStringLiteral("orvid.ico")));
    tray.setIcon(icon);
    tray.setToolTip(QStringLiteral("Kelvane"));

    _tray_menu = std::make_unique<QMenu>();
    QAction* settings = new QAction(QStringLiteral("设置"), _tray_menu.get());
    QObject::connect(settings, &QAction::triggered, &qapp, [this] { open_settings(); });
    QAction* quit_action = new QAction(QStringLiteral("退出"), _tray_menu.get());
    QObject::connect(quit_action, &QAction::triggered, &qapp, [this] { quit(); });
    _tray_menu->addAction(settings);
    _tray_menu->addSeparator();
    _tray_menu->addAction(quit_action);
    tray.setContextMenu(_tray_menu.get());

    QObject::connect(&tray, &QSystemTrayIcon::activated, &qapp,
                     [this](QSystemTrayIcon::ActivationReason reason) { _on_tray_activated(reason); });
    tray.show();
    log("started");

    _build_answer_flow();
    start_warm_up(warm_up_capture);

    if (!qEnvironmentVariableIsEmpty("KELVANE_SMOKE"))
        QTimer::singleShot(kSmokeRunMs, &qapp, &QCoreApplication::quit);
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
    _register_trigger_hotkeys();
    _sync_hotkeys();
}

void App::quit() {
    _release_hotkeys();
    qapp.quit();
}

void App::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    _tray_menu->popup(tray.geometry().bottomLeft());
}

}  // namespace kelvane
