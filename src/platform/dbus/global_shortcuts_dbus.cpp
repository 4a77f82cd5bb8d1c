// The two hotkeys through the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts), where a Wayland desktop has
// it: the X key grabs see no press while a Wayland window has the focus.
#include "platform/platform.h"
#include "platform/dbus/portal_request.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cctype>
#include <map>
#include <utility>

namespace {

// One shortcut as the portal takes it: (id, {description, preferred_trigger}).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& s) {
    out.beginStructure();
    out << s.id << s.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& s) {
    in.beginStructure();
    in >> s.id >> s.properties;
    in.endStructure();
    return in;
}

}  // namespace

Q_DECLARE_METATYPE(PortalShortcut)
Q_DECLARE_METATYPE(QList<PortalShortcut>)

namespace platform {

namespace {

using portal::kPath;
using portal::kRequestInterface;
using portal::kService;
using portal::new_token;
using portal::request_path;
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
// Stable, so that the desktop keeps the keys the user chose for this
// session's shortcuts from one start to the next.
const QString kSessionToken = QStringLiteral("kelvane");

class ShortcutsSession : public QObject {
    Q_OBJECT

public:
    ShortcutsSession(QList<PortalShortcut> shortcuts, std::map<QString, std::function<void()>> actions,
                     std::function<void(const std::string&)> log)
        : bus_(QDBusConnection::sessionBus()),
          shortcuts_(std::move(shortcuts)),
          actions_(std::move(actions)),
          log_(std::move(log)) {}

    // Creates the session, with the shortcuts in its options (the only form
    // KDE Plasma 5.27 binds), then binds them (the form of later desktops).
    void start() {
        bus_.connect(kService, kPath, kShortcutsInterface, QStringLiteral("Activated"), this,
                     SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        const QString token = new_token();
        listen(token, SLOT(session_created(uint, QVariantMap)));
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kShortcutsInterface,
                                                           QStringLiteral("CreateSession"));
        call << QVariantMap{{QStringLiteral("handle_token"), token},
                            {QStringLiteral("session_handle_token"), kSessionToken},
                            {QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts_)}};
        send(call);
    }

public Q_SLOTS:
    void session_created(uint code, const QVariantMap& results) {
        if (code != 0) {
            log_("global shortcuts refused by the desktop (CreateSession answered " + std::to_string(code) +
                 "); bind a desktop shortcut to the D-Bus trigger instead");
            return;
        }
        // A string in the documentation, an object path in some portals.
        const QVariant handle = results.value(QStringLiteral("session_handle"));
        session_ = handle.userType() == qMetaTypeId<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                                      : handle.toString();
        const QString token = new_token();
        listen(token, SLOT(shortcuts_bound(uint, QVariantMap)));
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kShortcutsInterface,
                                                           QStringLiteral("BindShortcuts"));
        call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(shortcuts_) << QString()
             << QVariantMap{{QStringLiteral("handle_token"), token}};
        send(call);
    }

    void shortcuts_bound(uint code, const QVariantMap&) {
        if (code != 0)
            log_("global shortcuts: the desktop did not bind them (BindShortcuts answered " + std::to_string(code) +
                 "); the session's own shortcuts stand where it has them");
        else
            log_("global shortcuts bound through the desktop's portal");
    }

    void activated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&) {
        if (session.path() != session_) return;
        const auto it = actions_.find(id);
        if (it == actions_.end()) return;
        try {
            it->second();
        } catch (...) {
            // As a hotkey press whose action fails: the program goes on.
        }
    }

    void call_done() {}

    void call_failed(const QDBusMessage& error) {
        log_("global shortcuts not offered: " + error.errorMessage().toStdString());
    }

private:
    void listen(const QString& token, const char* slot) {
        bus_.connect(kService, request_path(bus_, token), kRequestInterface, QStringLiteral("Response"), this,
                     slot);
    }

    void send(const QDBusMessage& call) {
        bus_.callWithCallback(call, this, SLOT(call_done()), SLOT(call_failed(QDBusMessage)));
    }

    QDBusConnection bus_;
    QList<PortalShortcut> shortcuts_;
    std::map<QString, std::function<void()>> actions_;
    std::function<void(const std::string&)> log_;
    QString session_;
};

}  // namespace

std::string portal_trigger_of(const std::string& hotkey) {
    static const std::map<std::string, std::string> kModifiers = {
        {"ctrl", "CTRL"}, {"control", "CTRL"}, {"shift", "SHIFT"}, {"alt", "ALT"},
        {"win", "LOGO"},  {"meta", "LOGO"},    {"super", "LOGO"}};
    static const std::map<std::string, std::string> kKeys = {
        {"`", "grave"},   {"backquote", "grave"}, {"oem_3", "grave"}, {"esc", "Escape"}, {"escape", "Escape"},
        {"tab", "Tab"},   {"space", "space"},     {"enter", "Return"}, {"return", "Return"}};
    std::string modifiers, key;
    size_t start = 0;
    while (start <= hotkey.size()) {
        size_t end = hotkey.find('+', start);
        if (end == std::string::npos) end = hotkey.size();
        std::string part = hotkey.substr(start, end - start);
        start = end + 1;
        const auto first = part.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        part = part.substr(first, part.find_last_not_of(" \t") - first + 1);
        for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto m = kModifiers.find(part); m != kModifiers.end()) {
            if (modifiers.find(m->second) == std::string::npos) modifiers += m->second + "+";
        } else if (const auto k = kKeys.find(part); k != kKeys.end()) {
            key = k->second;
        } else if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) {
            key = part;
        } else if (part.size() >= 2 && part[0] == 'f' && part.find_first_not_of("0123456789", 1) == std::string::npos) {
            key = "F" + part.substr(1);
        } else {
            return {};
        }
    }
    return key.empty() ? std::string() : modifiers + key;
}

std::optional<std::string> offer_global_shortcuts(const std::string& ask_hotkey, const std::string& multi_hotkey,
                                                  std::function<void()> ask, std::function<void()> multi,
                                                  std::function<void(const std::string&)> log) {
    if (!session_limits_note()) return std::nullopt;  // X11: the key grabs see every press
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;  // as for the D-Bus trigger: no desktop to ask
    QDBusMessage probe = QDBusMessage::createMethodCall(kService, kPath,
                                                        QStringLiteral("org.freedesktop.DBus.Properties"),
                                                        QStringLiteral("Get"));
    probe << kShortcutsInterface << QStringLiteral("version");
    const QDBusMessage version = bus.call(probe, QDBus::Block, 3000);
    if (version.type() == QDBusMessage::ErrorMessage)
        return "global shortcuts not offered: the desktop has no GlobalShortcuts portal (" +
               version.errorName().toStdString() + "); bind a desktop shortcut to the D-Bus trigger instead";

    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    auto shortcut = [](const char* id, const char* description, const std::string& hotkey) {
        QVariantMap properties{{QStringLiteral("description"), QString::fromUtf8(description)}};
        const std::string trigger = portal_trigger_of(hotkey);
        if (!trigger.empty()) properties.insert(QStringLiteral("preferred_trigger"), QString::fromStdString(trigger));
        return PortalShortcut{QString::fromLatin1(id), properties};
    };
    // Lives as long as the process: the desktop may call it until the end.
    auto* session = new ShortcutsSession(
        {shortcut("ask", "答题", ask_hotkey), shortcut("multi", "连拍", multi_hotkey)},
        {{QStringLiteral("ask"), std::move(ask)}, {QStringLiteral("multi"), std::move(multi)}}, std::move(log));
    session->start();
    return std::nullopt;
}

}  // namespace platform

#include "global_shortcuts_dbus.moc"
