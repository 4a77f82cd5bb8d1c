// Capture of one whole monitor: our path (pointer, RandR monitors, MIT-SHM
// grab, kept in the screen's own pixel order) against Qt's QScreen::grabWindow
// converted to packed RGB, the form the pipeline would otherwise need. Run
// on a display whose monitor is 3840×2160 (compare_capture.sh makes one) and
// prints the ratio ours/Qt.
#include "capture/screenshot.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

template <typename F>
double time_ms(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    QScreen* screen = QGuiApplication::primaryScreen();
    size_t sink = 0;

    // Alternating rounds, best of each: the first touches of fresh memory are
    // slow on a virtual machine, and neither side should pay them alone.
    double ours = 1e300, qt = 1e300;
    for (int i = 0; i < rounds; ++i) {
        ours = std::min(ours, time_ms([&] { sink += kelvane::grab_cursor_screen().size(); }));
        qt = std::min(qt, time_ms([&] {
            QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB888);
            sink += static_cast<size_t>(image.sizeInBytes());
        }));
    }
    const QSize size = screen->size() * screen->devicePixelRatio();
    std::printf("monitor %dx%d, best of %d\n", size.width(), size.height(), rounds);
    std::printf("ours (RandR + MIT-SHM, BGRX)      %8.2f ms\n", ours);
    std::printf("QScreen::grabWindow + RGB repack  %8.2f ms\n", qt);
    std::printf("ratio ours/Qt                     %8.3f\n", ours / qt);
    return sink == 0;
}
