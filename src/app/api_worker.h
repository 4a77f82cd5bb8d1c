// One question on a background thread: the strategy runs over the worker's
// own copy of the configuration and its own images, and reports through
// signals that the user-interface thread receives queued, in order.
#pragma once

#include "base/screen_image.h"
#include "config/config.h"

#include <QObject>
#include <QString>

namespace kelvane {

class ApiWorker : public QObject {
    Q_OBJECT
public:
    ApiWorker(Config cfg, ImageList images);

    // Runs the answer strategy; emits any number of progress() and then
    // exactly one finished() or failed(). Touches no window and no state of
    // the application. The images are dropped (and the memory the question
    // used handed back) before the outcome is emitted.
    void run();

signals:
    void finished(const QString& text);
    void failed(const QString& error);
    void progress(const QString& status);

private:
    const Config _cfg;
    ImageList _images;
};

}  // namespace kelvane
