#include "settings_support.h"

#include "config/config.h"
#include "fake_provider/fake_provider_process.h"
#include "gui_support.h"

#include <QApplication>
#include <QComboBox>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QPushButton>

namespace kelvane::test {

Config settings_config(const std::string& base_url) {
    Config cfg = DEFAULT_CONFIG;
    if (!base_url.empty()) point_providers_at(cfg, base_url, "");
    return cfg;
}

QComboBox* current_list(QWidget& dialog) {
    return field<QComboBox>(dialog, QStringLiteral("current_model"));
}

QComboBox* model_field(QWidget& dialog, const std::string& provider_id) {
    return field<QComboBox>(dialog, QString::fromStdString("model:" + provider_id));
}

QLineEdit* key_field(QWidget& dialog, const std::string& provider_id) {
    return field<QLineEdit>(dialog, QString::fromStdString("key:" + provider_id));
}

QKeySequenceEdit* hotkey_editor(QWidget& dialog, bool multi) {
    return field<QKeySequenceEdit>(dialog, multi ? QStringLiteral("hotkey_multi") : QStringLiteral("hotkey"));
}

QPushButton* button(QWidget& dialog, const QString& text) {
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

std::vector<QString> entry_texts(const QComboBox* box) {
    std::vector<QString> out;
    for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i));
    return out;
}

BoxCatcher::BoxCatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { check(); });
    timer_.start(20);
}

void BoxCatcher::check() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        boxes_.push_back({box->windowTitle(), box->text(), box->icon(), box->parentWidget()});
        box->done(QMessageBox::Ok);
    }
}

bool BoxCatcher::wait_for(std::size_t count, int timeout_ms) {
    return wait_until([&] { return boxes_.size() >= count; }, timeout_ms);
}

}  // namespace kelvane::test
