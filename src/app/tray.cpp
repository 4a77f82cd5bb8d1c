#include "app/tray.h"

#include <QAction>
#include <QMenu>

namespace kelvane {

Tray::Tray(const QIcon& icon, QObject* parent) : QObject(parent), _menu(std::make_unique<QMenu>()) {
    _icon.setIcon(icon);
    _icon.setToolTip(QStringLiteral("Kelvane"));
    QAction* settings = new QAction(QStringLiteral("设置"), _menu.get());
    connect(settings, &QAction::triggered, this, &Tray::settings_chosen);
    QAction* quit = new QAction(QStringLiteral("退出"), _menu.get());
    connect(quit, &QAction::triggered, this, &Tray::quit_chosen);
    _menu->addAction(settings);
    _menu->addSeparator();
    _menu->addAction(quit);
    _icon.setContextMenu(_menu.get());
    connect(&_icon, &QSystemTrayIcon::activated, this, &Tray::_on_activated);
}

Tray::~Tray() = default;

void Tray::_on_activated(QSystemTrayIcon::ActivationReason reason) {
    // A right click shows the context menu through Qt itself.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    _menu->popup(_icon.geometry().bottomLeft());
}

}  // namespace kelvane
