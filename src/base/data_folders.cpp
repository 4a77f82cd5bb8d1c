#include "base/data_folders.h"

#include "base/file_io.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace kelvane {

std::string app_dir() { return platform::executable_dir(); }

namespace {

// An earlier version kept its folder directly in the home folder. When the
// current folder does not exist yet, that folder is moved over whole; where
// it cannot be moved (another file system), its files are copied and the old
// folder stays as it was. Either way nothing is lost, and it happens once:
// afterwards the current folder exists.
void take_over_legacy_folder(const QString& dir) {
    const std::string legacy_root = platform::legacy_data_root();
    if (legacy_root.empty() || QFileInfo::exists(dir)) return;
    const QString legacy = QDir::cleanPath(detail::to_qt_path(legacy_root) + QStringLiteral("/kelvane"));
    if (legacy == dir || !QFileInfo(legacy).isDir()) return;
    if (!QDir().mkpath(QFileInfo(dir).path())) return;
    if (QDir().rename(legacy, dir)) return;
    if (!QDir().mkpath(dir)) return;
    const QFileInfoList files = QDir(legacy).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& file : files) QFile::copy(file.filePath(), dir + QLatin1Char('/') + file.fileName());
}

}  // namespace

std::string data_dir() {
    try {
        QString base = detail::to_qt_path(platform::user_data_root());
        if (base.isEmpty()) base = QDir::homePath();
        if (!base.isEmpty()) {
            const QString dir =
                QDir::cleanPath(QDir::fromNativeSeparators(base) + QStringLiteral("/kelvane"));
            take_over_legacy_folder(dir);
            // Only a folder will do; a file of that name in the way will not.
            if (QDir().mkpath(dir) && QFileInfo(dir).isDir()) return detail::from_qt_path(dir);
        }
    } catch (...) {
    }
    return app_dir();
}

}  // namespace kelvane
