#include "app/run_end.h"

#include "app/tray.h"

#include <QCoreApplication>
#include <QTimer>

namespace kelvane {

int end_run(Tray& tray, int status, int jobs_in_flight, void (*end_now)(int)) {
    if (jobs_in_flight <= 0) return status;
    tray.hide();
    end_now(status);
    return status;
}

void quit_loop_after(QCoreApplication& app, int ms) {
    QTimer::singleShot(ms, Qt::PreciseTimer, &app, &QCoreApplication::quit);
}

}  // namespace kelvane
