// The application object: owns the Qt application, the live configuration,
// the tray icon and menu, the answer overlay, the multi-shot counter, the
// hotkey filter and the worker of the latest question.
#pragma once

#include "capture/screen_image.h"
#include "config/config.h"

#include <QApplication>
#include <QIcon>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>
#include <string>

class QMenu;

namespace kelvane {

class ApiWorker;
class HotkeyFilter;
class MultiShotDialog;
class OverlayWidget;

// Path of a file that ships with the program; the files are built into the
// executable as Qt resources.
QString _resource(const QString& name);

class App {
public:
    App(int& argc, char** argv);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    int exec();
    void open_settings();
    void quit();

private:
    // Start-up, tray and quit.
    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);

    // The answer flow.
    void _build_answer_flow();
    void _register_trigger_hotkeys();
    void _sync_hotkeys();
    void on_trigger();
    void on_multi_key();
    void _on_esc_global();
    void on_recall();
    void multi_confirm();
    std::optional<ScreenImage> _grab();
    void _multi_shot_next();
    void _show_multi();
    void _multi_cancel();
    void _send_to_ai(ImageList images);
    void _on_progress(const QString& s);
    void _on_ai_done(const QString& text);
    void _on_ai_fail(const QString& err);
    void _on_overlay_moved(int x, int y);
    void _release_hotkeys();

    QApplication qapp;
    Config cfg;
    std::string _last_answer;
    bool _busy = false;
    ImageList _multi_images;
    QIcon icon;
    QSystemTrayIcon tray;
    std::unique_ptr<QMenu> _tray_menu;

    std::unique_ptr<OverlayWidget> overlay;
    std::unique_ptr<MultiShotDialog> multi_dlg;
    std::unique_ptr<HotkeyFilter> _hk_filter;
    std::shared_ptr<ApiWorker> _worker;
};

}  // namespace kelvane
