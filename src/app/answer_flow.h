// The answer flow: hotkey presses → capture → question on a worker → answer,
// status or failure in the overlay. Everything here runs on the
// user-interface thread; only ApiWorker::run runs elsewhere.
//
// The pieces that reach outside the process (the screen, the system's
// hotkeys, a new thread) come in as plain functions, so the whole flow can
// be driven and read by a test with the real windows.
#pragma once

#include "app/api_worker.h"
#include "base/screen_image.h"
#include "config/config.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvane {

class MultiShotDialog;
class OverlayWidget;

struct FlowSeams {
    // The monitor under the pointer; throws with a readable text on failure.
    std::function<ScreenImage()> capture;
    // Registers `text` under `id`; false when it does not parse or is taken.
    std::function<bool(int id, const std::string& text)> register_hotkey;
    // Releases `id`; never fails, also when nothing is held.
    std::function<void(int id)> unregister_hotkey;
    // A worker over its own copy of the configuration and its images.
    std::function<std::shared_ptr<ApiWorker>(Config cfg, ImageList images)> make_worker;
    // Runs `run` of the worker off this thread; throws when it cannot start.
    std::function<void(std::shared_ptr<ApiWorker> worker)> start_worker;
    // Starts connecting to the provider a question would ask first, so the
    // handshake overlaps the capture; sends nothing, never fails.
    std::function<void(const Config& cfg)> preconnect;

    // Screen capture, system hotkeys, real workers on detached threads,
    // connections made ahead through the shared connection cache.
    static FlowSeams real();
};

class AnswerFlow : public QObject {
    Q_OBJECT
public:
    // The answer is stored in config.json and held by the overlay; a
    // provider that ignores max_tokens could otherwise send tens of MB,
    // enough to push config.json past what loading it accepts.
    static constexpr std::size_t kMaxAnswerChars = 1'000'000;

    // `cfg` is the live record (owned by the caller, also edited by the
    // settings dialog); the windows are the caller's and outlive the flow.
    AnswerFlow(Config& cfg, OverlayWidget& overlay, MultiShotDialog& counter, FlowSeams seams,
               QObject* parent = nullptr);

    // Places the overlay, takes the hotkeys. Call once, after the windows
    // exist and the event filter is installed.
    void start();

    // Hotkey presses (ids 1 to 4) and the counter's confirm button.
    void on_trigger();
    void on_multi_key();
    void on_esc();
    void on_recall();
    void multi_confirm();

    // (Re)registers ids 1 and 2 from the configuration.
    void register_trigger_hotkeys();
    // Takes or releases Esc and backquote as the windows now require; a
    // grab that failed is tried again.
    void sync_hotkeys();
    // Releases all four hotkeys (ids 1, 2, 3, 4 in that order).
    void release_hotkeys();
    // Quitting: releases the four hotkeys. From then on nothing is taken,
    // shown or saved: an answer, failure or status still on its way (it may
    // arrive in the same pass of the event loop) and any press are dropped.
    void stop();

    bool busy() const { return _busy; }
    const std::string& last_answer() const { return _last_answer; }
    std::size_t pending_shots() const { return _multi_images.size(); }

private:
    std::optional<ScreenImage> _grab();
    void _multi_shot_next();
    void _show_multi();
    void _multi_cancel();
    void _send_to_ai(ImageList images);
    void _on_progress(const QString& s);
    void _on_ai_done(const QString& text);
    void _on_ai_fail(const QString& err);
    void _on_overlay_moved(int x, int y);
    void _want_hotkey(int id, bool wanted, const char* text);

    Config& _cfg;
    OverlayWidget& _overlay;
    MultiShotDialog& _counter;
    const FlowSeams _seams;

    std::string _last_answer;
    bool _busy = false;
    ImageList _multi_images;
    std::shared_ptr<ApiWorker> _worker;
    // Whether Esc and backquote are wanted now: a grab changes only when
    // this does (or a grab failed), so no key press slips through a
    // release-and-take gap.
    bool _esc_wanted = false;
    bool _recall_wanted = false;
    bool _esc_held = false;
    bool _recall_held = false;
    bool _stopped = false;
    // A capture is being taken: presses of the trigger and multi keys that
    // arrive meanwhile are dropped.
    bool _capturing = false;
};

}  // namespace kelvane
