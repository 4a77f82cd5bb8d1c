// The settings dialog: keys and models of every provider, the current model,
// the answer mode with its text-extraction provider, and the two hotkeys.
// It edits the application's live configuration record in place.
#pragma once

#include "config/config_types.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QGridLayout;
class QKeySequenceEdit;
class QLineEdit;

namespace kelvane {

class ConnectionTestWorker;

// The dialog's style sheet: four rules, one per line.
extern const QString STYLE;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // `config` is borrowed for the dialog's lifetime. Nothing is written to
    // it until "保存", except by "测试连接", which writes the rows' keys and
    // models; a dialog closed without "保存" puts those back as they were.
    explicit SettingsDialog(Config& config, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // Each entry of the current-model list carries its provider id and its
    // model id (texts) under these roles.
    static constexpr int PROVIDER_ROLE = Qt::UserRole;
    static constexpr int MODEL_ROLE = Qt::UserRole + 1;

    // Tests only: the worker of the test last started; null before the first.
    ConnectionTestWorker* last_test_worker_for_testing() const { return _test_worker.get(); }

private:
    struct Row {
        QLineEdit* key;
        QComboBox* model;
    };

    void _build_rows(QGridLayout* grid);
    void _rebuild_current();
    void _sync_current();
    void _collect();
    void _on_save();
    void _on_test();
    void _start_test(const Config& provider, const std::string& key, const std::string& model_id);
    void _put_back_untested();

    Config& _cfg;
    std::map<std::string, Row> _rows;
    bool _building = true;
    // The members that the first "测试连接" wrote into, as they were before
    // it; dropped on "保存".
    std::optional<Config> _before_test;
    std::uint64_t _saves_at_test = 0;  // config_saves() then
    // The test last started. Its thread keeps its own reference, so a test
    // outlives the dialog; its results are then dropped.
    std::shared_ptr<ConnectionTestWorker> _test_worker;
    QComboBox* _current_cb = nullptr;
    QComboBox* _mode_cb = nullptr;
    QComboBox* _ocr_cb = nullptr;
    QKeySequenceEdit* _hotkey_edit = nullptr;
    QKeySequenceEdit* _hotkey_multi_edit = nullptr;
};

}  // namespace kelvane
