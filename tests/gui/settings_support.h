// Helpers for the settings dialog's tests: a configuration over the preset
// providers, the dialog's fields by name, and message boxes caught and
// closed as they appear.
#pragma once

#include "config/config_types.h"

#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

class QComboBox;
class QKeySequenceEdit;
class QLineEdit;
class QPushButton;

namespace kelvane::test {

// The default configuration; with a base URL, every provider's "base_url"
// is base_url + "/" + its id.
Config settings_config(const std::string& base_url = "");

// The dialog's fields, found by their object names.
template <typename T>
T* field(QWidget& dialog, const QString& name) {
    return dialog.findChild<T*>(name);
}
QComboBox* current_list(QWidget& dialog);
QComboBox* model_field(QWidget& dialog, const std::string& provider_id);
QLineEdit* key_field(QWidget& dialog, const std::string& provider_id);
QKeySequenceEdit* hotkey_editor(QWidget& dialog, bool multi = false);
QPushButton* button(QWidget& dialog, const QString& text);

// The texts of a combo box's entries, in order.
std::vector<QString> entry_texts(const QComboBox* box);

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
};

// While it lives, records every message box that shows and closes it, so
// code that runs a box modally goes on.
class BoxCatcher {
public:
    BoxCatcher();
    const std::vector<SeenBox>& boxes() const { return boxes_; }
    // Processes events until `count` boxes were seen; false on time-out.
    bool wait_for(std::size_t count, int timeout_ms = 30000);

private:
    void check();

    QTimer timer_;
    std::vector<SeenBox> boxes_;
};

}  // namespace kelvane::test
