#include "settings/settings_dialog.h"

#include "base/background.h"
#include "base/text.h"
#include "base/ui_owned.h"
#include "config/config.h"
#include "config/members.h"
#include "config/providers.h"
#include "settings/connection_test.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

namespace kelvane {

const QString STYLE = QStringLiteral(
    "\n"
    "QDialog { background:#F7F9FF; }\n"
    "QLabel { font-size:12px; }\n"
    "QLineEdit, QComboBox { font-size:12px; padding:2px 4px; }\n"
    "QPushButton { font-size:12px; padding:4px 12px; }\n");

namespace {

struct Choice {
    const char* text;
    const char* id;
};
constexpr Choice kModes[] = {{"单模型直答", "direct"}, {"OCR+推理", "two_step"}};
constexpr Choice kOcrProviders[] = {{"千问", "qwen"}, {"智谱", "zhipu"}, {"豆包", "doubao"}};

QString qs(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

std::string trimmed(const QString& text) {
    return trim_unicode(text.toStdString());
}

// The providers that get a row: the objects of "providers", in order.
std::vector<Config*> provider_records(Config& cfg) {
    std::vector<Config*> out;
    const auto it = cfg.find("providers");
    if (it == cfg.end() || !it->is_array()) return out;
    for (Config& provider : *it)
        if (provider.is_object()) out.push_back(&provider);
    return out;
}

// The member `name` of cfg as an object, made one when it is missing or
// holds anything else.
Config& object_member(Config& cfg, const char* name) {
    Config& value = cfg[name];
    if (!value.is_object()) value = Config::object();
    return value;
}

const Config* first_model_with_id(const Config& provider, const std::string& id) {
    for (const Config& model : array_member(provider, "models"))
        if (model.is_object() && text_member(model, "id") == id) return &model;
    return nullptr;
}

// "direct" when missing; anything else, a hand-edited value of another type
// too, shows the two-step mode. The strategies read the member the other
// way round (is_two_step in strategies.cpp): there, only "two_step"
// answers in two steps.
bool is_direct_mode(const Config& cfg) {
    const auto mode = cfg.find("mode");
    return mode == cfg.end() || (mode->is_string() && mode->get<std::string>() == "direct");
}

template <std::size_t N>
void fill(QComboBox* box, const Choice (&choices)[N]) {
    for (const Choice& c : choices) box->addItem(QString::fromUtf8(c.text), QString::fromUtf8(c.id));
}

// The model a row stands for. The field's entry gives its id only while the
// field still shows that model's label; a name typed over it is a model id
// of its own, so the current-model list, the connection test and saving
// all mean the same model.
std::string row_model_id(const Config& provider, const QComboBox* field) {
    const std::string text = trimmed(field->currentText());
    const std::string entry_id = field->currentIndex() >= 0 ? field->currentData().toString().toStdString() : "";
    if (entry_id.empty()) return text;
    const Config* model = first_model_with_id(provider, entry_id);
    if (model && field->currentText() == qs(text_member(*model, "label"))) return entry_id;
    return text.empty() ? entry_id : text;
}

// The members of the record that _collect writes. A test writes them too, but
// only "保存" may keep them: a key typed in and found wrong must not replace
// the stored one, which may be its only copy.
constexpr const char* kCollectedMembers[] = {"keys", "selected_models", "providers"};

Config collected_members(const Config& cfg) {
    Config kept = Config::object();
    for (const char* name : kCollectedMembers)
        if (const auto it = cfg.find(name); it != cfg.end()) kept[name] = *it;
    return kept;
}

void put_back(Config& cfg, const Config& kept) {
    for (const char* name : kCollectedMembers) {
        if (const auto it = kept.find(name); it != kept.end())
            cfg[name] = *it;
        else
            cfg.erase(name);
    }
}

// The editor's sequence as stored: Qt's portable text, lower-cased; "" for
// an empty editor.
std::string hotkey_text(const QKeySequenceEdit* edit) {
    return trimmed(edit->keySequence().toString(QKeySequence::PortableText).toLower());
}

}  // namespace

SettingsDialog::SettingsDialog(Config& config, QWidget* parent) : QDialog(parent), _cfg(config) {
    setWindowTitle(QStringLiteral("Kelvane · 设置"));
    setStyleSheet(STYLE);
    setMinimumWidth(380);
    setWindowModality(Qt::ApplicationModal);
    // _building stays set until the last step, so filling the fields
    // rebuilds nothing.

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 10, 12, 10);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(5);

    _current_cb = new QComboBox(this);
    _current_cb->setObjectName(QStringLiteral("current_model"));
    grid->addWidget(new QLabel(QStringLiteral("当前模型："), this), 0, 0);
    grid->addWidget(_current_cb, 0, 1, 1, 2);

    _mode_cb = new QComboBox(this);
    _mode_cb->setObjectName(QStringLiteral("mode"));
    fill(_mode_cb, kModes);
    _ocr_cb = new QComboBox(this);
    _ocr_cb->setObjectName(QStringLiteral("ocr"));
    fill(_ocr_cb, kOcrProviders);
    auto* mode_row = new QHBoxLayout;
    mode_row->setSpacing(4);
    mode_row->addWidget(_mode_cb, 1);
    mode_row->addWidget(new QLabel(QStringLiteral("OCR：(推理固定DeepSeek)"), this));
    mode_row->addWidget(_ocr_cb, 1);
    grid->addWidget(new QLabel(QStringLiteral("模式："), this), 1, 0);
    grid->addLayout(mode_row, 1, 1, 1, 2);

    _mode_cb->setCurrentIndex(is_direct_mode(_cfg) ? 0 : 1);
    // An unknown text-extraction provider reads as the first.
    const int ocr = _ocr_cb->findData(qs(text_member(_cfg, "ocr_provider", "qwen")));
    _ocr_cb->setCurrentIndex(ocr >= 0 ? ocr : 0);

    _build_rows(grid);
    const int n = static_cast<int>(provider_records(_cfg).size());

    // Qt's parser ignores case, so the stored lower-case text reads back.
    // A hand-edited value that is no text shows the default.
    _hotkey_edit = new QKeySequenceEdit(
        QKeySequence::fromString(qs(text_member(_cfg, "hotkey", "ctrl+shift+z")), QKeySequence::PortableText), this);
    _hotkey_edit->setObjectName(QStringLiteral("hotkey"));
    _hotkey_multi_edit = new QKeySequenceEdit(
        QKeySequence::fromString(qs(text_member(_cfg, "hotkey_multi", "ctrl+shift+0")), QKeySequence::PortableText),
        this);
    _hotkey_multi_edit->setObjectName(QStringLiteral("hotkey_multi"));
    grid->addWidget(new QLabel(QStringLiteral("答题快捷键："), this), n + 2, 0);
    grid->addWidget(_hotkey_edit, n + 2, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("连拍快捷键："), this), n + 3, 0);
    grid->addWidget(_hotkey_multi_edit, n + 3, 1, 1, 2);

    auto* test = new QPushButton(QStringLiteral("测试连接"), this);
    test->setObjectName(QStringLiteral("test"));
    auto* save = new QPushButton(QStringLiteral("保存"), this);
    save->setObjectName(QStringLiteral("save"));
    save->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(test);
    buttons->addStretch(1);
    buttons->addWidget(save);
    grid->addLayout(buttons, n + 4, 0, 1, 3);
    connect(test, &QPushButton::clicked, this, [this] { _on_test(); });
    connect(save, &QPushButton::clicked, this, [this] { _on_save(); });

    // Esc, the close button and "保存" all end here.
    connect(this, &QDialog::finished, this, [this](int result) {
        if (result == QDialog::Accepted)
            _before_test.reset();
        else
            _put_back_untested();
    });

    _building = false;
    _rebuild_current();
}

SettingsDialog::~SettingsDialog() {
    // Also a dialog destroyed while it is still open (the program quitting).
    if (result() != QDialog::Accepted) _put_back_untested();
}

void SettingsDialog::_put_back_untested() {
    if (!_before_test) return;
    put_back(_cfg, *_before_test);
    _before_test.reset();
    // An answer or a move of the box while the dialog was open saved the
    // record with the tested values in it: the file gets the stored ones back.
    if (config_saves() != _saves_at_test) save_config(_cfg);
}

void SettingsDialog::_build_rows(QGridLayout* grid) {
    int row_index = 2;
    for (const Config* provider : provider_records(_cfg)) {
        const std::string pid = text_member(*provider, "id");

        auto* key = new QLineEdit(this);
        key->setObjectName(qs("key:" + pid));
        key->setEchoMode(QLineEdit::Password);
        key->setPlaceholderText(QStringLiteral("API Key（可留空）"));
        key->setText(qs(provider_key(_cfg, *provider)));

        auto* model = new QComboBox(this);
        model->setObjectName(qs("model:" + pid));
        model->setEditable(true);
        for (const Config& entry : array_member(*provider, "models"))
            model->addItem(qs(text_member(entry, "label")), qs(text_member(entry, "id")));
        // Always one of the provider's models when it has any; none otherwise.
        model->setCurrentIndex(array_member(*provider, "models").empty()
                                   ? -1
                                   : model->findData(qs(selected_model(_cfg, *provider))));

        grid->addWidget(new QLabel(qs(text_member(*provider, "name")), this), row_index, 0);
        grid->addWidget(key, row_index, 1);
        grid->addWidget(model, row_index, 2);
        ++row_index;

        // Connected only now, so that filling the field rebuilds nothing.
        connect(model, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { _sync_current(); });
        connect(model->lineEdit(), &QLineEdit::editingFinished, this, [this] { _sync_current(); });

        _rows.emplace(pid, Row{key, model});
    }
}

void SettingsDialog::_rebuild_current() {
    _building = true;
    // A model typed into a row changes that entry, never which provider is
    // current: the entry stays on the provider it was on.
    const QString kept_provider =
        _current_cb->currentIndex() >= 0 ? _current_cb->currentData(PROVIDER_ROLE).toString() : QString();
    _current_cb->clear();
    const std::string active = text_member(_cfg, "active_provider");
    const auto selected_it = _cfg.find("selected_models");
    const Config selected = selected_it != _cfg.end() ? *selected_it : Config::object();

    int marked = -1;
    for (const Config* provider : provider_records(_cfg)) {
        const std::string pid = text_member(*provider, "id");
        const auto row = _rows.find(pid);
        if (row == _rows.end()) continue;
        const QComboBox* field = row->second.model;

        const std::string text = trimmed(field->currentText());
        const std::string model_id = row_model_id(*provider, field);

        _current_cb->addItem(qs(text_member(*provider, "name") + "·" + text));
        const int index = _current_cb->count() - 1;
        _current_cb->setItemData(index, qs(pid), PROVIDER_ROLE);
        _current_cb->setItemData(index, qs(model_id), MODEL_ROLE);

        // No stored choice counts as the same model.
        const bool stored = selected.is_object() && selected.contains(pid);
        const bool same_model = !stored || selected.at(pid) == Config(model_id);
        if (kept_provider.isEmpty() && marked < 0 && pid == active && same_model) marked = index;
        if (qs(pid) == kept_provider) marked = index;
    }
    // Unmarked, the first entry stays current: it became so when added.
    if (marked >= 0) _current_cb->setCurrentIndex(marked);
    _building = false;
}

void SettingsDialog::_sync_current() {
    if (!_building) _rebuild_current();
}

void SettingsDialog::_collect() {
    for (Config* provider : provider_records(_cfg)) {
        const std::string pid = text_member(*provider, "id");
        const auto row = _rows.find(pid);
        if (row == _rows.end()) continue;
        const QComboBox* field = row->second.model;

        // A provider without a key slot has nowhere to keep a key.
        const std::string slot = text_member(*provider, "api_key_from");
        if (!slot.empty()) object_member(_cfg, "keys")[slot] = trimmed(row->second.key->text());

        // An empty field leaves the provider's models and choice alone.
        if (trimmed(field->currentText()).empty()) continue;
        const std::string model_id = row_model_id(*provider, field);

        if (!first_model_with_id(*provider, model_id)) {
            Config& models = (*provider)["models"];
            if (!models.is_array()) models = Config::array();
            Config entry = Config::object();
            entry["id"] = model_id;
            entry["label"] = model_id;
            models.push_back(std::move(entry));
        }
        object_member(_cfg, "selected_models")[pid] = model_id;
    }
}

void SettingsDialog::_on_save() {
    _collect();
    _cfg["mode"] = _mode_cb->currentData().toString().toStdString();
    _cfg["ocr_provider"] = _ocr_cb->currentData().toString().toStdString();
    if (_current_cb->currentIndex() >= 0)
        _cfg["active_provider"] = _current_cb->currentData(PROVIDER_ROLE).toString().toStdString();
    // An empty editor keeps the stored hotkey.
    if (const std::string hotkey = hotkey_text(_hotkey_edit); !hotkey.empty()) _cfg["hotkey"] = hotkey;
    if (const std::string multi = hotkey_text(_hotkey_multi_edit); !multi.empty()) _cfg["hotkey_multi"] = multi;
    accept();
}

void SettingsDialog::_on_test() {
    if (!_before_test) {
        _before_test = collected_members(_cfg);
        _saves_at_test = config_saves();
    }
    _collect();
    // The list as the last rebuild left it: _collect does not rebuild it.
    if (_current_cb->currentIndex() < 0) return;
    const std::string pid = _current_cb->currentData(PROVIDER_ROLE).toString().toStdString();
    const std::string model_id = _current_cb->currentData(MODEL_ROLE).toString().toStdString();

    const Config* provider = nullptr;
    try {
        provider = &get_provider(_cfg, pid);
    } catch (const std::exception&) {
        return;  // only a hand-edited provider list gets here
    }
    const std::string name = text_member(*provider, "name");
    const auto row = _rows.find(text_member(*provider, "id"));
    const std::string key = row != _rows.end() ? trimmed(row->second.key->text()) : "";
    if (key.empty()) {
        QMessageBox::warning(this, QStringLiteral("Kelvane"), qs(name + " 还没有填 API Key。"));
        return;
    }
    _start_test(*provider, key, model_id);
}

void SettingsDialog::_start_test(const Config& provider, const std::string& key, const std::string& model_id) {
    const std::string name = text_member(provider, "name");
    // Closing the dialog during a test leaves the thread the last owner: the
    // worker is still destroyed on this thread.
    auto worker = make_ui_owned<ConnectionTestWorker>(text_member(provider, "base_url"), key, model_id, name,
                                                      member_or_null(provider, "extra_body"));
    _test_worker = worker;

    // The dialog is the context of both deliveries: once it is destroyed,
    // Qt drops a result still on its way, and the box never outlives it.
    connect(
        worker.get(), &ConnectionTestWorker::ok, this,
        [this](const QString& message) { QMessageBox::information(this, QStringLiteral("测试成功"), message); },
        Qt::QueuedConnection);
    connect(
        worker.get(), &ConnectionTestWorker::bad, this,
        [this](const QString& message) { QMessageBox::warning(this, QStringLiteral("测试失败"), message); },
        Qt::QueuedConnection);

    try {
        // The thread shares ownership of the worker, which holds copies of
        // everything it uses; it is never waited for.
        start_detached([worker] {
            try {
                worker->run();
            } catch (...) {
                // run() reports every failure itself; nothing may escape a thread.
            }
        });
    } catch (const std::exception& e) {
        QMessageBox::warning(this, QStringLiteral("测试失败"),
                             qs(name + "·" + model_id + " 失败：无法启动测试线程：" + e.what()));
    }
}

}  // namespace kelvane
