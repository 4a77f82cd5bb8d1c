// The application object: owns the Qt application, the live configuration,
// the tray icon and menu, and (through the answer flow) the small windows.
#pragma once

#include "config/config.h"

#include <QApplication>
#include <QIcon>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>
#include <vector>

class QMenu;

namespace kelvane {

struct ScreenImage;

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

    QSystemTrayIcon& tray_icon() { return tray; }

private:
    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);

    QApplication qapp;
    Config cfg;
    std::string _last_answer;
    bool _busy = false;
    std::vector<std::shared_ptr<const ScreenImage>> _multi_images;
    QIcon icon;
    QSystemTrayIcon tray;
    std::unique_ptr<QMenu> _tray_menu;
};

}  // namespace kelvane
