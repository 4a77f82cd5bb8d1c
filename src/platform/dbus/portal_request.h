// What every call of an xdg-desktop-portal interface shares: the portal's
// names, and the Request object its answer comes from.
#pragma once

#include <QDBusConnection>
#include <QRandomGenerator>
#include <QString>

namespace platform::portal {

inline const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// A fresh handle_token for one request.
inline QString new_token() {
    return QStringLiteral("kelvane_") + QString::number(QRandomGenerator::global()->generate(), 16);
}

// The Request object's path, as the portal makes it from the caller's
// unique name and the token (the documented form, so that the answer can
// be listened for before the request goes out).
inline QString request_path(const QDBusConnection& bus, const QString& token) {
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') + token;
}

}  // namespace platform::portal
