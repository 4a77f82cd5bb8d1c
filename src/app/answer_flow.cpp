#include "app/answer_flow.h"

#include "api/capture_reducer.h"
#include "app/log.h"
#include "app/warm_start.h"
#include "base/background.h"
#include "base/road_marks.h"
#include "base/text.h"
#include "base/ui_owned.h"
#include "capture/capture_as_sent.h"
#include "capture/screenshot.h"
#include "config/members.h"
#include "hotkey/hotkey.h"
#include "windows/overlay.h"
#include "windows/screens.h"
#include "windows/selector.h"

namespace kelvane {

namespace {

const QString kBusyText = QStringLiteral("上一题还在识别中…");
const QString kWorkingText = QStringLiteral("正在识别…");
const QString kEmptyAnswer = QStringLiteral("（模型未返回内容）");
constexpr size_t kGrabErrorCut = 60;
constexpr size_t kFailureCut = 80;
constexpr int kCounterBottomGap = 40;

struct HotkeySetting {
    std::optional<std::string> text;  // nullopt: the stored value is not text
    std::string shown;                // as it goes into the log line
};

// A hand-edited value of another type never registers: 5 would otherwise
// read as the digit key and grab it for the whole desktop.
HotkeySetting hotkey_setting(const Config& cfg, const char* member, const char* fallback) {
    const auto it = cfg.find(member);
    if (it == cfg.end()) return {fallback, fallback};
    if (it->is_string()) return {it->get<std::string>(), it->get<std::string>()};
    return {std::nullopt, it->dump()};
}

QString cut(const std::string& text, size_t n) {
    return QString::fromStdString(cut_code_points(text, n));
}

// Every run of Unicode white space becomes one blank; none at the ends.
std::string collapse_white_space(const std::string& text) {
    std::u32string out;
    bool pending_blank = false;
    for (char32_t c : to_code_points(text)) {
        if (is_unicode_space(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += U' ';
        pending_blank = false;
        out += c;
    }
    return to_utf8(out);
}

}  // namespace

FlowSeams FlowSeams::real() {
    FlowSeams seams;
    // Each shot is scaled to the size it is sent at as it arrives, so
    // collected shots hold only what will be sent.
    seams.capture = [] { return grab_cursor_screen_as_sent(); };
    seams.register_hotkey = [](int id, const std::string& text) { return kelvane::register_hotkey(id, text); };
    seams.unregister_hotkey = [](int id) { kelvane::unregister_hotkey(id); };
    seams.make_worker = [](Config cfg, ImageList images) {
        // The thread may hold the last reference: the worker still dies here.
        return make_ui_owned<ApiWorker>(std::move(cfg), std::move(images));
    };
    seams.start_worker = [](std::shared_ptr<ApiWorker> worker) {
        // The thread shares ownership of the worker, its configuration copy
        // and its images; nothing it uses belongs to the application.
        start_detached([worker] { worker->run(); });
    };
    seams.preconnect = [](const Config& cfg) { start_preconnect(cfg); };
    return seams;
}

AnswerFlow::AnswerFlow(Config& cfg, OverlayWidget& overlay, MultiShotDialog& counter, FlowSeams seams,
                       QObject* parent)
    : QObject(parent), _cfg(cfg), _overlay(overlay), _counter(counter), _seams(std::move(seams)) {
    _last_answer = text_member(_cfg, "last_answer");

    // Without a stored position the box goes to its default place.
    _overlay.restore_pos(member_or_null(_cfg, "overlay_pos"));
    connect(&_overlay, &DragPanel::position_changed, this, &AnswerFlow::_on_overlay_moved);
    connect(&_overlay, &OverlayWidget::visibility_changed, this, &AnswerFlow::sync_hotkeys);
    connect(&_counter, &MultiShotDialog::confirm_clicked, this, &AnswerFlow::multi_confirm);
}

void AnswerFlow::start() {
    register_trigger_hotkeys();
    sync_hotkeys();
}

void AnswerFlow::register_trigger_hotkeys() {
    if (_stopped) return;
    _seams.unregister_hotkey(HK_TRIGGER);
    _seams.unregister_hotkey(HK_MULTI);
    const HotkeySetting trigger = hotkey_setting(_cfg, "hotkey", "ctrl+shift+z");
    if (!trigger.text || !_seams.register_hotkey(HK_TRIGGER, *trigger.text))
        log("trigger hotkey register failed: " + trigger.shown);
    const HotkeySetting multi = hotkey_setting(_cfg, "hotkey_multi", "ctrl+shift+0");
    if (!multi.text || !_seams.register_hotkey(HK_MULTI, *multi.text))
        log("multi hotkey register failed: " + multi.shown);
}

void AnswerFlow::_want_hotkey(int id, bool wanted, const char* text) {
    bool& current = id == HK_ESC ? _esc_wanted : _recall_wanted;
    bool& held = id == HK_ESC ? _esc_held : _recall_held;
    // Another program may hold the key for a moment: a failed grab is tried
    // again at the next sync rather than only when the need changes.
    if (current == wanted && held == wanted) return;
    current = wanted;
    _seams.unregister_hotkey(id);
    held = wanted && _seams.register_hotkey(id, text);
}

void AnswerFlow::sync_hotkeys() {
    if (_stopped) return;
    const bool visible = _overlay.isVisible() || _counter.isVisible();
    _want_hotkey(HK_ESC, visible, "esc");
    _want_hotkey(HK_RECALL, !visible && !_last_answer.empty(), "`");
}

void AnswerFlow::release_hotkeys() {
    for (int id : {HK_TRIGGER, HK_MULTI, HK_ESC, HK_RECALL}) _seams.unregister_hotkey(id);
    _esc_wanted = false;
    _recall_wanted = false;
    _esc_held = false;
    _recall_held = false;
}

void AnswerFlow::stop() {
    _stopped = true;
    release_hotkeys();
}

void AnswerFlow::on_trigger() {
    road::start("hotkey arrived");
    if (_stopped || _capturing) return;
    if (_busy) {
        _overlay.show_status(kBusyText);
        return;
    }
    _seams.preconnect(_cfg);
    road::mark("pre-connect started");
    if (_counter.isVisible()) {
        _multi_shot_next();
        return;
    }
    if (auto image = _grab()) _send_to_ai({share_capture(std::move(*image))});
}

std::optional<ScreenImage> AnswerFlow::_grab() {
    // A desktop's own screenshot is waited for in a local event loop, where
    // a call of the session trigger may arrive: it finds this one running.
    _capturing = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{_capturing};
    try {
        ScreenImage image = _seams.capture();
        road::mark("captured at the size sent");
        return image;
    } catch (const std::exception& e) {
        _overlay.show_status(QStringLiteral("截图失败：") + cut(e.what(), kGrabErrorCut));
        log(std::string("grab error: ") + e.what());
    }
    return std::nullopt;
}

void AnswerFlow::on_multi_key() {
    if (_stopped || _capturing) return;
    if (_busy) {
        _overlay.show_status(kBusyText);
        return;
    }
    if (_counter.isVisible()) {
        _multi_cancel();
        return;
    }
    _seams.preconnect(_cfg);
    _multi_images.clear();
    _show_multi();
    sync_hotkeys();
}

void AnswerFlow::_multi_shot_next() {
    auto image = _grab();
    if (!image) return;
    _multi_images.push_back(share_capture(std::move(*image)));
    _show_multi();
}

void AnswerFlow::_show_multi() {
    _counter.set_count(static_cast<int>(_multi_images.size()));
    _counter.move(_bottom_right_pos(_counter.width(), _counter.height(), kCounterBottomGap));
    _counter.show();
    _counter.raise();
}

void AnswerFlow::multi_confirm() {
    if (_stopped) return;
    _counter.close();
    if (_multi_images.empty()) {
        sync_hotkeys();
        return;
    }
    ImageList images = std::move(_multi_images);
    _multi_images.clear();
    _send_to_ai(std::move(images));
}

void AnswerFlow::_multi_cancel() {
    _counter.close();
    _multi_images.clear();
    sync_hotkeys();
}

void AnswerFlow::on_esc() {
    if (_stopped) return;
    if (_counter.isVisible()) {
        _multi_cancel();
        return;
    }
    if (_overlay.isVisible()) _overlay.hide();
}

void AnswerFlow::on_recall() {
    if (_stopped || _last_answer.empty() || _busy) return;
    if (!_overlay.has_answer())
        _overlay.show_answer(QString::fromStdString(_last_answer));
    else
        _overlay.show_answer();
}

void AnswerFlow::_send_to_ai(ImageList images) {
    _busy = true;
    _counter.close();

    // The worker starts before the status is shown: what it reports arrives
    // queued, after the status, and the question does not wait for the box.
    auto worker = _seams.make_worker(_cfg, std::move(images));
    // Queued onto this thread, in the order emitted.
    connect(worker.get(), &ApiWorker::progress, this, &AnswerFlow::_on_progress, Qt::QueuedConnection);
    connect(worker.get(), &ApiWorker::finished, this, &AnswerFlow::_on_ai_done, Qt::QueuedConnection);
    connect(worker.get(), &ApiWorker::failed, this, &AnswerFlow::_on_ai_fail, Qt::QueuedConnection);
    _worker = worker;
    std::optional<QString> not_started;
    try {
        _seams.start_worker(std::move(worker));
        road::mark("worker thread started");
    } catch (const std::exception& e) {
        not_started = QStringLiteral("无法启动识别线程：") + QString::fromUtf8(e.what());
    }

    _overlay.show_status(kWorkingText);
    road::mark("status shown");
    sync_hotkeys();
    if (not_started) _on_ai_fail(*not_started);
}

void AnswerFlow::_on_progress(const QString& s) {
    if (_stopped) return;
    _overlay.show_status(s);
}

void AnswerFlow::_on_ai_done(const QString& text) {
    if (_stopped) return;
    _busy = false;
    std::string answer = cut_code_points(collapse_white_space(text.toStdString()), kMaxAnswerChars);
    if (answer.empty()) answer = kEmptyAnswer.toStdString();
    _last_answer = answer;
    _cfg["last_answer"] = answer;
    save_config(_cfg);
    _overlay.show_answer(QString::fromStdString(answer));
    sync_hotkeys();
    road::mark("answer shown");
    road::report();
}

void AnswerFlow::_on_ai_fail(const QString& err) {
    if (_stopped) return;
    _busy = false;
    const std::string text = err.toStdString();
    log("api failed: " + text);
    _overlay.show_status(QStringLiteral("失败：") + cut(text, kFailureCut));
    sync_hotkeys();
    road::report();
}

void AnswerFlow::_on_overlay_moved(int x, int y) {
    _cfg["overlay_pos"] = Config::array({x, y});
    save_config(_cfg);
}

}  // namespace kelvane
