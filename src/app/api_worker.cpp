#include "app/api_worker.h"

#include "api/strategies.h"
#include "base/road_marks.h"
#include "platform/platform.h"

namespace kelvane {

ApiWorker::ApiWorker(Config cfg, ImageList images) : _cfg(std::move(cfg)), _images(std::move(images)) {}

void ApiWorker::run() {
    road::mark("worker running");
    QString text;
    QString error;
    bool ok = false;
    try {
        text = QString::fromStdString(
            answer(_cfg, _images, [this](const std::string& s) { emit progress(QString::fromStdString(s)); }));
        ok = true;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("未知错误");
    }
    // The controller keeps this worker until the next question: it must not
    // keep the captures (tens of megabytes each) that long.
    _images.clear();
    platform::release_free_memory();
    if (ok)
        emit finished(text);
    else
        emit failed(error);
}

}  // namespace kelvane
