// The notification-area icon with its tooltip and menu ("设置", a separator,
// "退出"); a click or a double click pops the menu up at the icon.
#pragma once

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

class QMenu;

namespace kelvane {

class Tray : public QObject {
    Q_OBJECT
public:
    explicit Tray(const QIcon& icon, QObject* parent = nullptr);
    ~Tray() override;

    void show() { _icon.show(); }
    void hide() { _icon.hide(); }
    QSystemTrayIcon& icon() { return _icon; }
    QMenu& menu() { return *_menu; }

signals:
    void settings_chosen();
    void quit_chosen();

private:
    void _on_activated(QSystemTrayIcon::ActivationReason reason);

    QSystemTrayIcon _icon;
    // Without a parent: a tray menu is a top-level window of its own.
    std::unique_ptr<QMenu> _menu;
};

}  // namespace kelvane
