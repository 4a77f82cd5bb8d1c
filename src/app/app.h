// The application object: owns the Qt application, the live configuration,
// the tray, the answer overlay, the multi-shot counter, the hotkey filter
// and the answer flow that drives them.
#pragma once

#include "app/answer_flow.h"
#include "config/config.h"

#include <QApplication>
#include <QString>

#include <memory>

namespace kelvane {

class HotkeyFilter;
class MultiShotDialog;
class OverlayWidget;
class Tray;

// Path of a file that ships with the program; the files are built into the
// executable as Qt resources.
QString _resource(const QString& name);

class App {
public:
    // `seams`: what the answer flow reaches outside the process with (tests
    // put stand-ins there).
    App(int& argc, char** argv, FlowSeams seams = FlowSeams::real());
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    int exec();
    void open_settings();
    void quit();
    // What main returns after exec(); a question still in flight ends the
    // process here instead (see run_end.h).
    int finish(int status);

    // Tests only: the answer flow the hotkeys drive.
    AnswerFlow& flow_for_testing() { return *flow; }

private:
    QApplication qapp;
    Config cfg;
    std::unique_ptr<Tray> tray;

    std::unique_ptr<OverlayWidget> overlay;
    std::unique_ptr<MultiShotDialog> multi_dlg;
    std::unique_ptr<AnswerFlow> flow;
    std::unique_ptr<HotkeyFilter> _hk_filter;
};

}  // namespace kelvane
