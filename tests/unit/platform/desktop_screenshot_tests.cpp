// The desktop's screenshot through the Screenshot portal, against a fake
// portal on a private session bus. The fake answers as the portal's
// documentation says: the request object at
// /org/freedesktop/portal/desktop/request/<sender>/<handle_token>, then
// one Response(u code, a{sv} results) signal from it, "uri" naming a file.
#include "platform/platform.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QImage>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// What the fake portal answers to the next request.
struct Answer {
    bool respond = true;
    uint code = 0;
    QString uri;
};

class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")

public:
    explicit FakePortal(QDBusConnection bus) : bus_(std::move(bus)) {}
    Answer answer;
    int requests = 0;

public Q_SLOTS:
    QDBusObjectPath Screenshot(const QString&, const QVariantMap& options, const QDBusMessage& call) {
        ++requests;
        QString sender = call.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') +
                             options.value(QStringLiteral("handle_token")).toString();
        interactive_ = options.value(QStringLiteral("interactive")).toBool();
        if (answer.respond) {
            const Answer a = answer;
            // After the call's own reply, as a portal answers.
            QTimer::singleShot(0, this, [this, path, a] {
                QDBusMessage response =
                    QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                               QStringLiteral("Response"));
                response << a.code << QVariantMap{{QStringLiteral("uri"), a.uri}};
                bus_.send(response);
            });
        }
        return QDBusObjectPath(path);
    }

public:
    bool interactive_ = true;

private:
    QDBusConnection bus_;
};

class DesktopScreenshot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(fs::temp_directory_path() / ("kelvane-portal-" + std::to_string(getpid())));
        fs::create_directories(*folder_);
        const std::string address = "unix:path=" + (*folder_ / "bus").string();
        bus_pid_ = fork();
        if (bus_pid_ == 0) {
            const std::string arg = "--address=" + address;
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", arg.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        for (int i = 0; i < 200 && !fs::exists(*folder_ / "bus"); ++i) usleep(10000);
        static int argc = 1;
        static char name[] = "desktop_screenshot_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }

    static void TearDownTestSuite() {
        delete app_;
        if (bus_pid_ > 0) {
            kill(bus_pid_, SIGTERM);
            waitpid(bus_pid_, nullptr, 0);
        }
        fs::remove_all(*folder_);
        delete folder_;
    }

    // The fake portal on a connection of its own, in a thread of its own:
    // the caller blocks this thread while it waits for the call's reply.
    void start_portal() {
        thread_ = std::make_unique<QThread>();
        thread_->start();
        QDBusConnection bus = QDBusConnection::connectToBus(
            QString::fromLocal8Bit(std::getenv("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("fake-portal"));
        ASSERT_TRUE(bus.isConnected());
        portal_ = new FakePortal(bus);
        portal_->moveToThread(thread_.get());
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_,
                                       QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    void TearDown() override {
        if (thread_) {
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
            QMetaObject::invokeMethod(portal_, [p = portal_] { delete p; }, Qt::BlockingQueuedConnection);
            thread_->quit();
            thread_->wait();
        }
    }

    // A PNG of 3×2 pixels, the top-left one #102030, written at `path`.
    static void write_png(const fs::path& path) {
        QImage image(3, 2, QImage::Format_RGB32);
        image.fill(QColor(0x40, 0x50, 0x60));
        image.setPixel(0, 0, qRgb(0x10, 0x20, 0x30));
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
    }

    static QString uri_of(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(); }

    // The failure text of a screenshot that must fail.
    static std::string failure(int wait_ms = 5000) {
        try {
            platform::desktop_screenshot(wait_ms);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no failure)";
    }

    static fs::path* folder_;
    static pid_t bus_pid_;
    static QCoreApplication* app_;
    std::unique_ptr<QThread> thread_;
    FakePortal* portal_ = nullptr;
};

fs::path* DesktopScreenshot::folder_ = nullptr;
pid_t DesktopScreenshot::bus_pid_ = -1;
QCoreApplication* DesktopScreenshot::app_ = nullptr;

TEST_F(DesktopScreenshot, NoPortalOnTheBusIsNoCaptureAtHand) {
    EXPECT_EQ(platform::desktop_screenshot(5000), std::nullopt);
}

TEST_F(DesktopScreenshot, TheAnsweredPictureIsReadNonInteractivelyAndItsFileRemoved) {
    start_portal();
    const fs::path file = *folder_ / "Screenshot.png";
    write_png(file);
    portal_->answer = {true, 0, uri_of(file)};
    const auto picture = platform::desktop_screenshot(5000);
    ASSERT_TRUE(picture);
    EXPECT_EQ(portal_->interactive_, false);
    EXPECT_EQ(std::make_pair(picture->width, picture->height), std::make_pair(3, 2));
    EXPECT_EQ(picture->stride, 12);
    // Blue, green, red, unused: the layout of a grab.
    EXPECT_EQ(picture->data[0], 0x30);
    EXPECT_EQ(picture->data[1], 0x20);
    EXPECT_EQ(picture->data[2], 0x10);
    EXPECT_EQ(picture->data[4], 0x60);
    EXPECT_FALSE(fs::exists(file)) << "the desktop's file was left behind";
}

TEST_F(DesktopScreenshot, AFileThatIsNotTheUsersOwnPlainPngIsRefusedAndLeftAlone) {
    start_portal();
    const fs::path png = *folder_ / "real.png";
    write_png(png);
    const fs::path link = *folder_ / "link.png";
    fs::create_symlink(png, link);
    const fs::path text = *folder_ / "text.png";
    kelvane::test::write_file(text, "not a picture at all");
    const fs::path folder = *folder_ / "folder.png";
    fs::create_directories(folder);
    const fs::path huge = *folder_ / "huge.png";
    kelvane::test::write_file(huge, "\x89PNG\r\n\x1a\n");
    fs::resize_file(huge, std::uintmax_t(300) << 20);  // sparse: nothing is written
    struct Case {
        fs::path path;
        const char* expected;
    };
    const Case cases[] = {
        {link, "无法打开桌面给出的截图"},  // never followed
        {text, "不是 PNG"},
        {folder, "不是普通文件"},
        {huge, "大小不对"},
        {*folder_ / "missing.png", "无法打开桌面给出的截图"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        portal_->answer = {true, 0, uri_of(c.path)};
        EXPECT_NE(failure().find(c.expected), std::string::npos) << failure();
    }
    EXPECT_TRUE(fs::exists(png)) << "the link's target was removed";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(huge));
    portal_->answer = {true, 0, QStringLiteral("https://127.0.0.1/shot.png")};
    EXPECT_NE(failure().find("不是本机文件"), std::string::npos) << failure();
}

TEST_F(DesktopScreenshot, AnotherUsersFileIsRefusedAndLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    start_portal();
    // wlroots writes a fixed /tmp/out.png: one that another user planted.
    const fs::path planted = *folder_ / "out.png";
    write_png(planted);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    portal_->answer = {true, 0, uri_of(planted)};
    EXPECT_NE(failure().find("属于其他用户"), std::string::npos) << failure();
    EXPECT_TRUE(fs::exists(planted));
}

TEST_F(DesktopScreenshot, ARefusalOrNoAnswerInTimeFailsSayingWhatToDo) {
    start_portal();
    portal_->answer = {true, 1, QString()};
    EXPECT_NE(failure().find("桌面取消了截图"), std::string::npos) << failure();
    portal_->answer = {true, 2, QString()};
    EXPECT_NE(failure().find("桌面拒绝了截图请求"), std::string::npos) << failure();
    // As GNOME while it asks for permission: the request is never answered.
    portal_->answer = {false, 0, QString()};
    const std::string text = failure(300);
    EXPECT_NE(text.find("没有给出截图"), std::string::npos) << text;
    EXPECT_NE(text.find("请选择允许后再试"), std::string::npos) << text;
    EXPECT_EQ(portal_->requests, 3);
}

// The GlobalShortcuts portal's trigger text (the XDG shortcuts form:
// modifiers CTRL, ALT, SHIFT, LOGO, then an xkb key name).
TEST(PortalTrigger, TheConfiguredHotkeyInThePortalsForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"ctrl+shift+z", "CTRL+SHIFT+z"}, {"Ctrl + Shift + 0", "CTRL+SHIFT+0"},
        {"alt+f2", "ALT+F2"},             {"win+meta+e", "LOGO+e"},
        {"`", "grave"},                   {"ctrl+esc", "CTRL+Escape"},
        {"shift+space", "SHIFT+space"},   {"ctrl++z", "CTRL+z"},
        {"ctrl+pgup", ""},                {"ctrl+shift", ""},
        {"", ""},                         {"ctrl+a, ctrl+b", ""},
    };
    for (const auto& [hotkey, trigger] : cases) EXPECT_EQ(platform::portal_trigger_of(hotkey), trigger) << hotkey;
}

}  // namespace

#include "desktop_screenshot_tests.moc"
