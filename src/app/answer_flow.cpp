// The answer flow: hotkeys → capture → question on a worker → answer, status
// or failure in the overlay. Everything here runs on the user-interface
// thread except ApiWorker::run.
#include "api/background.h"
#include "api/capture_as_sent.h"
#include "api/warm_start.h"
#include "app/api_worker.h"
#include "app/app.h"
#include "app/log.h"
#include "capture/screenshot.h"
#include "config/text.h"
#include "hotkey/hotkey.h"
#include "platform/platform.h"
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

// A stored hotkey as text: the string itself, or, for a hand-edited value of
// another type, its JSON form (which then fails to parse).
std::string hotkey_text(const Config& cfg, const char* member, const char* fallback) {
    auto it = cfg.find(member);
    if (it == cfg.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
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

void App::_build_answer_flow() {
    platform::use_toolkit_display();
    overlay = std::make_unique<OverlayWidget>();
    // Without a stored position the box goes to its default place.
    const auto pos = cfg.find("overlay_pos");
    overlay->restore_pos(pos != cfg.end() ? *pos : Config());
    QObject::connect(overlay.get(), &DragPanel::position_changed, &qapp,
                     [this](int x, int y) { _on_overlay_moved(x, y); });
    QObject::connect(overlay.get(), &OverlayWidget::visibility_changed, &qapp, [this] { _sync_hotkeys(); });

    multi_dlg = std::make_unique<MultiShotDialog>();
    QObject::connect(multi_dlg.get(), &MultiShotDialog::confirm_clicked, &qapp, [this] { multi_confirm(); });

    _hk_filter = std::make_unique<HotkeyFilter>(std::map<int, std::function<void()>>{
        {HK_TRIGGER, [this] { on_trigger(); }},
        {HK_MULTI, [this] { on_multi_key(); }},
        {HK_ESC, [this] { _on_esc_global(); }},
        {HK_RECALL, [this] { on_recall(); }},
    });
    qapp.installNativeEventFilter(_hk_filter.get());
    _register_trigger_hotkeys();
    _sync_hotkeys();
}

void App::_register_trigger_hotkeys() {
    unregister_hotkey(HK_TRIGGER);
    unregister_hotkey(HK_MULTI);
    const std::string trigger = hotkey_text(cfg, "hotkey", "ctrl+shift+z");
    if (!register_hotkey(HK_TRIGGER, trigger)) log("trigger hotkey register failed: " + trigger);
    const std::string multi = hotkey_text(cfg, "hotkey_multi", "ctrl+shift+0");
    if (!register_hotkey(HK_MULTI, multi)) log("multi hotkey register failed: " + multi);
}

void App::_sync_hotkeys() {
    const bool visible = overlay->isVisible() || multi_dlg->isVisible();
    unregister_hotkey(HK_ESC);
    if (visible) register_hotkey(HK_ESC, "esc");
    unregister_hotkey(HK_RECALL);
    if (!visible && !_last_answer.empty()) register_hotkey(HK_RECALL, "`");
}

void App::on_trigger() {
    if (_busy) {
        overlay->show_status(kBusyText);
        return;
    }
    start_preconnect(cfg);
    if (multi_dlg->isVisible()) {
        _multi_shot_next();
        return;
    }
    if (auto image = _grab()) _send_to_ai({std::make_shared<const ScreenImage>(std::move(*image))});
}

std::optional<ScreenImage> App::_grab() {
    try {
        return grab_cursor_screen_as_sent();
    } catch (const std::exception& e) {
        overlay->show_status(QStringLiteral("截图失败：") + cut(e.what(), kGrabErrorCut));
        log(std::string("grab error: ") + e.what());
    }
    return std::nullopt;
}

void App::on_multi_key() {
    if (_busy) {
        overlay->show_status(kBusyText);
        return;
    }
    if (multi_dlg->isVisible()) {
        _multi_cancel();
        return;
    }
    start_preconnect(cfg);
    _multi_images.clear();
    _show_multi();
    _sync_hotkeys();
}

void App::_multi_shot_next() {
    auto image = _grab();
    if (!image) return;
    _multi_images.push_back(std::make_shared<const ScreenImage>(std::move(*image)));
    _show_multi();
}

void App::_show_multi() {
    multi_dlg->set_count(static_cast<int>(_multi_images.size()));
    const QPoint pos = _bottom_right_pos(multi_dlg->width(), multi_dlg->height(), 40);
    multi_dlg->move(pos);
    multi_dlg->show();
    multi_dlg->raise();
}

void App::multi_confirm() {
    multi_dlg->close();
    if (_multi_images.empty()) {
        _sync_hotkeys();
        return;
    }
    ImageList images = std::move(_multi_images);
    _multi_images.clear();
    _send_to_ai(std::move(images));
}

void App::_multi_cancel() {
    multi_dlg->close();
    _multi_images.clear();
    _sync_hotkeys();
}

void App::_on_esc_global() {
    if (multi_dlg->isVisible()) {
        _multi_cancel();
        return;
    }
    if (overlay->isVisible()) overlay->hide();
}

void App::on_recall() {
    if (_last_answer.empty() || _busy) return;
    if (!overlay->has_answer())
        overlay->show_answer(QString::fromStdString(_last_answer));
    else
        overlay->show_answer();
}

void App::_send_to_ai(ImageList images) {
    _busy = true;
    multi_dlg->close();
    overlay->show_status(kWorkingText);
    _sync_hotkeys();

    auto worker = std::make_shared<ApiWorker>(cfg, std::move(images));
    // Queued onto the user-interface thread, in the order emitted.
    QObject::connect(worker.get(), &ApiWorker::progress, &qapp, [this](const QString& s) { _on_progress(s); },
                     Qt::QueuedConnection);
    QObject::connect(worker.get(), &ApiWorker::finished, &qapp, [this](const QString& t) { _on_ai_done(t); },
                     Qt::QueuedConnection);
    QObject::connect(worker.get(), &ApiWorker::failed, &qapp, [this](const QString& e) { _on_ai_fail(e); },
                     Qt::QueuedConnection);
    _worker = worker;
    try {
        // The thread shares ownership of the worker, its configuration copy
        // and its images; nothing it uses belongs to the application.
        start_detached([worker] { worker->run(); });
    } catch (const std::exception& e) {
        _on_ai_fail(QStringLiteral("无法启动识别线程：") + QString::fromUtf8(e.what()));
    }
}

void App::_on_progress(const QString& s) {
    overlay->show_status(s);
}

void App::_on_ai_done(const QString& text) {
    _busy = false;
    std::string answer = collapse_white_space(text.toStdString());
    if (answer.empty()) answer = kEmptyAnswer.toStdString();
    _last_answer = answer;
    cfg["last_answer"] = answer;
    save_config(cfg);
    overlay->show_answer(QString::fromStdString(answer));
    _sync_hotkeys();
}

void App::_on_ai_fail(const QString& err) {
    _busy = false;
    const std::string text = err.toStdString();
    log("api failed: " + text);
    overlay->show_status(QStringLiteral("失败：") + cut(text, kFailureCut));
    _sync_hotkeys();
}

void App::_on_overlay_moved(int x, int y) {
    cfg["overlay_pos"] = Config::array({x, y});
    save_config(cfg);
}

void App::_release_hotkeys() {
    for (int id : {HK_TRIGGER, HK_MULTI, HK_ESC, HK_RECALL}) unregister_hotkey(id);
}

}  // namespace kelvane
