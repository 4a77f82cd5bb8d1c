#include "app/api_worker.h"

#include "api/strategies.h"

namespace kelvane {

ApiWorker::ApiWorker(Config cfg, ImageList images) : _cfg(std::move(cfg)), _images(std::move(images)) {}

void ApiWorker::run() {
    QString text;
    try {
        text = QString::fromStdString(
            answer(_cfg, _images, [this](const std::string& s) { emit progress(QString::fromStdString(s)); }));
    } catch (const std::exception& e) {
        emit failed(QString::fromUtf8(e.what()));
        return;
    } catch (...) {
        emit failed(QStringLiteral("未知错误"));
        return;
    }
    emit finished(text);
}

}  // namespace kelvane
