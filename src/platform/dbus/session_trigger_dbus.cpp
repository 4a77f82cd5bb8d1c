// The hotkeys' actions on the session bus: on a Wayland desktop the X key
// grabs see no press while a Wayland window has the focus, but every
// desktop can bind a shortcut of its own to a command that calls these.
#include "platform/platform.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QObject>

#include <exception>
#include <utility>

namespace platform {

namespace {

class SessionTrigger : public QObject {
    Q_OBJECT
    // kSessionTriggerInterface; moc takes only a literal.
    Q_CLASSINFO("D-Bus Interface", "org.kelvane.Kelvane")

public:
    SessionTrigger(std::function<void()> ask, std::function<void()> multi)
        : ask_(std::move(ask)), multi_(std::move(multi)) {}

public Q_SLOTS:
    // Called on the thread the object lives on, the toolkit's.
    Q_SCRIPTABLE void Ask() { run(ask_); }
    Q_SCRIPTABLE void Multi() { run(multi_); }

private:
    static void run(const std::function<void()>& action) {
        try {
            if (action) action();
        } catch (...) {
            // As a hotkey press whose action fails: the program goes on.
        }
    }

    std::function<void()> ask_;
    std::function<void()> multi_;
};

}  // namespace

std::optional<std::string> offer_session_trigger(std::function<void()> ask, std::function<void()> multi) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus (a bare X11 desk) no desktop could call it
    // either, and the hotkeys do their work: nothing to say.
    if (!bus.isConnected()) return std::nullopt;
    // Lives as long as the process: the bus may call it until the end.
    auto* trigger = new SessionTrigger(std::move(ask), std::move(multi));
    if (!bus.registerObject(QString::fromLatin1(kSessionTriggerPath), trigger, QDBusConnection::ExportScriptableSlots)) {
        delete trigger;
        return "d-bus trigger not offered: the object path is taken";
    }
    // One instance runs per session, so a name already held is another
    // program's; the object still answers at its path on this connection.
    if (!bus.registerService(QString::fromLatin1(kSessionTriggerService)))
        return "d-bus trigger not offered: " + bus.lastError().message().toStdString();
    return std::nullopt;
}

}  // namespace platform

#include "session_trigger_dbus.moc"
