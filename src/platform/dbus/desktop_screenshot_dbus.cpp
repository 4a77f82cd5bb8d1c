// The desktop's own screenshot, through the Screenshot portal
// (org.freedesktop.portal.Screenshot): on a Wayland desktop, the only way
// a program gets a picture of what the compositor shows.
#include "platform/platform.h"
#include "platform/dbus/portal_request.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace platform {

namespace {

using portal::kPath;
using portal::kRequestInterface;
using portal::kService;
const QString kScreenshotInterface = QStringLiteral("org.freedesktop.portal.Screenshot");

// A picture of every output at 8K is some tens of MB as PNG; anything far
// beyond is no screenshot.
constexpr off_t kMaxPictureBytes = off_t(256) << 20;

// The one answer of a portal request.
class RequestResponse : public QObject {
    Q_OBJECT

public:
    bool answered = false;
    uint code = 0;
    QVariantMap results;

Q_SIGNALS:
    void arrived();

public Q_SLOTS:
    void response(uint response_code, const QVariantMap& response_results) {
        if (answered) return;
        answered = true;
        code = response_code;
        results = response_results;
        Q_EMIT arrived();
    }
};

bool no_portal_there(const QDBusError& error) {
    switch (error.type()) {
        case QDBusError::ServiceUnknown:
        case QDBusError::UnknownObject:
        case QDBusError::UnknownInterface:
        case QDBusError::UnknownMethod:
            return true;
        default:
            return false;
    }
}

// The picture the portal named: a PNG file of this user's own, read
// without following a link. The file is removed afterwards: desktops leave
// it behind in the home folder or the pictures folder (or at a fixed path
// in /tmp), where nobody asked for a copy of the screen.
QImage read_answered_picture(const QString& uri) {
    const QUrl url(uri);
    if (!url.isLocalFile()) throw std::runtime_error("桌面给出的截图不是本机文件");
    const QByteArray path = QFile::encodeName(url.toLocalFile());
    const int fd = open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("无法打开桌面给出的截图：") + std::strerror(errno));
    struct stat st {};
    QByteArray bytes;
    std::string refused;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refused = "桌面给出的截图不是普通文件";
    else if (st.st_uid != getuid())
        refused = "桌面给出的截图属于其他用户";
    else if (st.st_size <= 0 || st.st_size > kMaxPictureBytes)
        refused = "桌面给出的截图大小不对";
    else {
        bytes.resize(static_cast<int>(st.st_size));
        qint64 got = 0;
        while (got < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        if (got != bytes.size()) refused = "读不全桌面给出的截图";
    }
    close(fd);
    if (!refused.empty()) throw std::runtime_error(refused);
    // Removed only while the name still leads to the file just read.
    struct stat now {};
    if (lstat(path.constData(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        unlink(path.constData());
    static const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);
    if (!bytes.startsWith(kPngSignature)) throw std::runtime_error("桌面给出的截图不是 PNG 图片");
    QImage picture;
    if (!picture.loadFromData(bytes, "PNG") || picture.isNull()) throw std::runtime_error("桌面给出的截图无法解码");
    return picture;
}

}  // namespace

std::optional<BgrxPixels> desktop_screenshot(int wait_ms) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;

    const QString token = portal::new_token();
    RequestResponse answer;
    // Listened for before asking: the answer may come before the call's
    // own reply is read.
    QString path = portal::request_path(bus, token);
    bus.connect(kService, path, kRequestInterface, QStringLiteral("Response"), &answer,
                SLOT(response(uint, QVariantMap)));

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenshotInterface,
                                                       QStringLiteral("Screenshot"));
    call << QString() << QVariantMap{{QStringLiteral("handle_token"), token},
                                     {QStringLiteral("interactive"), false},
                                     {QStringLiteral("modal"), false}};
    const QDBusMessage reply = bus.call(call, QDBus::Block, wait_ms);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        bus.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), &answer,
                       SLOT(response(uint, QVariantMap)));
        const QDBusError error(reply);
        if (no_portal_there(error)) return std::nullopt;
        throw std::runtime_error("截图门户出错：" + error.message().toStdString());
    }
    // A portal older than the handle_token convention answers elsewhere.
    const auto handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (!handle.isEmpty() && handle != path) {
        bus.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), &answer,
                       SLOT(response(uint, QVariantMap)));
        path = handle;
        bus.connect(kService, path, kRequestInterface, QStringLiteral("Response"), &answer,
                    SLOT(response(uint, QVariantMap)));
    }

    if (!answer.answered) {
        // Key presses wait until the answer is in: a hotkey must not start
        // a second capture inside this one.
        QEventLoop loop;
        QObject::connect(&answer, &RequestResponse::arrived, &loop, &QEventLoop::quit);
        QTimer::singleShot(wait_ms, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    bus.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), &answer,
                   SLOT(response(uint, QVariantMap)));
    if (!answer.answered) {
        // Closing the request tells the desktop to drop it (and its dialog).
        bus.call(QDBusMessage::createMethodCall(kService, path, kRequestInterface, QStringLiteral("Close")),
                 QDBus::NoBlock);
        throw std::runtime_error("桌面在 " + std::to_string((wait_ms + 999) / 1000) +
                                 " 秒内没有给出截图：若桌面在问是否允许截图，请选择允许后再试");
    }
    if (answer.code == 1) throw std::runtime_error("桌面取消了截图");
    if (answer.code != 0) throw std::runtime_error("桌面拒绝了截图请求");

    const QImage picture =
        read_answered_picture(answer.results.value(QStringLiteral("uri")).toString()).convertToFormat(QImage::Format_RGB32);
    // Format_RGB32 is 0xffRRGGBB per pixel: blue, green, red, unused in
    // memory on little-endian machines, the layout of a grab.
    BgrxPixels out;
    out.width = picture.width();
    out.height = picture.height();
    out.stride = out.width * 4;
    out.data.resize(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y)
        std::memcpy(&out.data[static_cast<std::size_t>(y) * static_cast<std::size_t>(out.stride)],
                    picture.constScanLine(y), static_cast<std::size_t>(out.stride));
    return out;
}

}  // namespace platform

#include "desktop_screenshot_dbus.moc"
