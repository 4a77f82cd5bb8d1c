// The settings dialog over a live record: its make-up, how it is built from
// the configuration, the current-model list, and what saving writes back.
#include "config/config.h"
#include "gui_support.h"
#include "settings/settings_dialog.h"
#include "settings_support.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace kelvane {
namespace {

using test::button;
using test::current_list;
using test::entry_texts;
using test::hotkey_editor;
using test::key_field;
using test::model_field;
using test::wait_until;

const QString kSave = QStringLiteral("保存");

class SettingsDialogTest : public ::testing::Test {
protected:
    // Open the dialog over `cfg` as it stands, shown as the program shows it.
    SettingsDialog& open() {
        dialog = std::make_unique<SettingsDialog>(cfg);
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get(), ::kelvane::test::kWindowWaitMs));
        return *dialog;
    }

    void save() {
        QPushButton* save_button = button(*dialog, kSave);
        ASSERT_NE(save_button, nullptr);
        save_button->click();
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_FALSE(dialog->isVisible());
    }

    // The (provider id, model id) carried by an entry of the current-model list.
    std::pair<std::string, std::string> carried(int index) const {
        QComboBox* list = current_list(*dialog);
        return {list->itemData(index, SettingsDialog::PROVIDER_ROLE).toString().toStdString(),
                list->itemData(index, SettingsDialog::MODEL_ROLE).toString().toStdString()};
    }

    Config& provider(const std::string& id) {
        for (Config& p : cfg["providers"])
            if (p["id"] == id) return p;
        throw std::runtime_error("no provider " + id);
    }

    test::TempEnv env;
    Config cfg = test::settings_config();
    std::unique_ptr<SettingsDialog> dialog;
};

QLabel* label_at(QGridLayout* grid, int row, int column) {
    QLayoutItem* item = grid->itemAtPosition(row, column);
    return item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
}

// The column span of the grid item that starts at (row, column).
int span_at(QGridLayout* grid, int row, int column) {
    for (int i = 0; i < grid->count(); ++i) {
        int r = 0, c = 0, rows = 0, columns = 0;
        grid->getItemPosition(i, &r, &c, &rows, &columns);
        if (r == row && c == column) return columns;
    }
    return 0;
}

TEST_F(SettingsDialogTest, IsAGridOfLabelledFieldsWithItsTitleStyleAndButtons) {
    open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Kelvane · 设置"));
    EXPECT_EQ(STYLE, QStringLiteral("\nQDialog { background:#F7F9FF; }\n"
                                    "QLabel { font-size:12px; }\n"
                                    "QLineEdit, QComboBox { font-size:12px; padding:2px 4px; }\n"
                                    "QPushButton { font-size:12px; padding:4px 12px; }\n"));
    EXPECT_EQ(dialog->styleSheet(), STYLE);
    EXPECT_EQ(dialog->minimumWidth(), 380);
    EXPECT_GE(dialog->width(), 380);
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog->parentWidget(), nullptr);

    auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->contentsMargins(), QMargins(12, 10, 12, 10));
    EXPECT_EQ(grid->horizontalSpacing(), 6);
    EXPECT_EQ(grid->verticalSpacing(), 5);
    EXPECT_EQ(grid->rowCount(), 5 + 5);

    ASSERT_NE(label_at(grid, 0, 0), nullptr);
    EXPECT_EQ(label_at(grid, 0, 0)->text(), QStringLiteral("当前模型："));
    EXPECT_EQ(grid->itemAtPosition(0, 1)->widget(), current_list(*dialog));
    EXPECT_EQ(span_at(grid, 0, 1), 2);
    EXPECT_FALSE(current_list(*dialog)->isEditable());

    EXPECT_EQ(label_at(grid, 1, 0)->text(), QStringLiteral("模式："));
    auto* mode_row = qobject_cast<QHBoxLayout*>(grid->itemAtPosition(1, 1)->layout());
    ASSERT_NE(mode_row, nullptr);
    EXPECT_EQ(span_at(grid, 1, 1), 2);
    EXPECT_EQ(mode_row->spacing(), 4);
    ASSERT_EQ(mode_row->count(), 3);
    auto* mode = qobject_cast<QComboBox*>(mode_row->itemAt(0)->widget());
    auto* ocr_label = qobject_cast<QLabel*>(mode_row->itemAt(1)->widget());
    auto* ocr = qobject_cast<QComboBox*>(mode_row->itemAt(2)->widget());
    ASSERT_TRUE(mode && ocr_label && ocr);
    EXPECT_EQ(ocr_label->text(), QStringLiteral("OCR：(推理固定DeepSeek)"));
    EXPECT_EQ(mode_row->stretch(0), 1);
    EXPECT_EQ(mode_row->stretch(1), 0);
    EXPECT_EQ(mode_row->stretch(2), 1);
    EXPECT_EQ(entry_texts(mode), (std::vector<QString>{QStringLiteral("单模型直答"), QStringLiteral("OCR+推理")}));
    EXPECT_EQ(mode->itemData(0).toString(), QStringLiteral("direct"));
    EXPECT_EQ(mode->itemData(1).toString(), QStringLiteral("two_step"));
    EXPECT_EQ(entry_texts(ocr), (std::vector<QString>{QStringLiteral("千问"), QStringLiteral("智谱"),
                                                      QStringLiteral("豆包")}));
    EXPECT_EQ(ocr->itemData(0).toString(), QStringLiteral("qwen"));
    EXPECT_EQ(ocr->itemData(1).toString(), QStringLiteral("zhipu"));
    EXPECT_EQ(ocr->itemData(2).toString(), QStringLiteral("doubao"));
    EXPECT_TRUE(mode->isEnabled());
    EXPECT_TRUE(ocr->isEnabled());

    const char* ids[] = {"zhipu", "deepseek", "qwen", "doubao", "kimi"};
    const QString names[] = {QStringLiteral("智谱"), QStringLiteral("DeepSeek"), QStringLiteral("千问"),
                             QStringLiteral("豆包"), QStringLiteral("Kimi")};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(label_at(grid, 2 + i, 0)->text(), names[i]);
        QLineEdit* key = key_field(*dialog, ids[i]);
        QComboBox* model = model_field(*dialog, ids[i]);
        ASSERT_TRUE(key && model);
        EXPECT_EQ(grid->itemAtPosition(2 + i, 1)->widget(), key);
        EXPECT_EQ(grid->itemAtPosition(2 + i, 2)->widget(), model);
        EXPECT_EQ(key->echoMode(), QLineEdit::Password);
        EXPECT_EQ(key->placeholderText(), QStringLiteral("API Key（可留空）"));
        EXPECT_TRUE(model->isEditable());
        // Qt's defaults for an editable list.
        EXPECT_EQ(model->insertPolicy(), QComboBox::InsertAtBottom);
        EXPECT_EQ(model->lineEdit()->validator(), nullptr);
    }

    EXPECT_EQ(label_at(grid, 7, 0)->text(), QStringLiteral("答题快捷键："));
    EXPECT_EQ(grid->itemAtPosition(7, 1)->widget(), hotkey_editor(*dialog));
    EXPECT_EQ(span_at(grid, 7, 1), 2);
    EXPECT_EQ(label_at(grid, 8, 0)->text(), QStringLiteral("连拍快捷键："));
    EXPECT_EQ(grid->itemAtPosition(8, 1)->widget(), hotkey_editor(*dialog, true));

    auto* buttons = qobject_cast<QHBoxLayout*>(grid->itemAtPosition(9, 0)->layout());
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(span_at(grid, 9, 0), 3);
    ASSERT_EQ(buttons->count(), 3);
    auto* test_button = qobject_cast<QPushButton*>(buttons->itemAt(0)->widget());
    auto* save_button = qobject_cast<QPushButton*>(buttons->itemAt(2)->widget());
    ASSERT_TRUE(test_button && save_button);
    EXPECT_EQ(test_button->text(), QStringLiteral("测试连接"));
    EXPECT_NE(buttons->itemAt(1)->spacerItem(), nullptr);
    EXPECT_EQ(buttons->stretch(1), 1);
    EXPECT_EQ(save_button->text(), kSave);
    EXPECT_TRUE(save_button->isDefault());
    EXPECT_FALSE(test_button->isDefault());
}

TEST_F(SettingsDialogTest, ShowsKeysAndSelectedModelsByLabelAndMarksTheActiveEntry) {
    cfg["keys"]["zhipu"] = "zk-1";
    cfg["keys"]["dashscope"] = "ds-1";
    cfg["selected_models"] = {{"qwen", "qwen3.7-plus"}};
    cfg["active_provider"] = "qwen";
    open();

    EXPECT_EQ(key_field(*dialog, "zhipu")->text(), QStringLiteral("zk-1"));
    EXPECT_EQ(key_field(*dialog, "qwen")->text(), QStringLiteral("ds-1"));  // its slot is "dashscope"
    EXPECT_EQ(key_field(*dialog, "deepseek")->text(), QString());

    QComboBox* qwen = model_field(*dialog, "qwen");
    EXPECT_EQ(entry_texts(qwen), (std::vector<QString>{QStringLiteral("3.8Max"), QStringLiteral("3.7Plus")}));
    EXPECT_EQ(qwen->currentText(), QStringLiteral("3.7Plus"));
    EXPECT_EQ(qwen->currentData().toString(), QStringLiteral("qwen3.7-plus"));
    EXPECT_EQ(model_field(*dialog, "zhipu")->currentText(), QStringLiteral("5.3Flash"));

    QComboBox* list = current_list(*dialog);
    EXPECT_EQ(entry_texts(list),
              (std::vector<QString>{QStringLiteral("智谱·5.3Flash"), QStringLiteral("DeepSeek·V4Flash"),
                                    QStringLiteral("千问·3.7Plus"), QStringLiteral("豆包·Seed1.6V"),
                                    QStringLiteral("Kimi·K3")}));
    EXPECT_EQ(list->currentIndex(), 2);
    EXPECT_EQ(carried(0), std::make_pair(std::string("zhipu"), std::string("glm-5.3-flash")));
    EXPECT_EQ(carried(2), std::make_pair(std::string("qwen"), std::string("qwen3.7-plus")));
    EXPECT_EQ(carried(4), std::make_pair(std::string("kimi"), std::string("kimi-k3")));
}

struct MarkCase {
    const char* name;
    Config active;  // null: no "active_provider"
    Config selected;  // null: no "selected_models"
    int current;
};

class CurrentEntry : public SettingsDialogTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(CurrentEntry, IsTheActiveProvidersWhenItsShownModelIsTheStoredChoice) {
    const MarkCase& c = GetParam();
    cfg.erase("active_provider");
    cfg.erase("selected_models");
    if (!c.active.is_null()) cfg["active_provider"] = c.active;
    if (!c.selected.is_null()) cfg["selected_models"] = c.selected;
    open();
    EXPECT_EQ(current_list(*dialog)->currentIndex(), c.current);
}

INSTANTIATE_TEST_SUITE_P(
    Marking, CurrentEntry,
    ::testing::Values(MarkCase{"NoStoredChoice", "qwen", Config::object(), 2},
                      MarkCase{"NoSelectedModelsAtAll", "doubao", nullptr, 3},
                      MarkCase{"StoredChoiceShown", "qwen", {{"qwen", "qwen3.7-plus"}}, 2},
                      MarkCase{"StoredChoiceGoneFromTheList", "qwen", {{"qwen", "gone"}}, 0},
                      MarkCase{"StoredChoiceNotText", "kimi", {{"kimi", 7}}, 0},
                      MarkCase{"LastProvider", "kimi", {{"kimi", "kimi-k3"}}, 4},
                      MarkCase{"UnknownProvider", "nobody", Config::object(), 0},
                      MarkCase{"NoActiveProvider", nullptr, Config::object(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsDialogTest, SavingUntouchedAddsNoModelAndWritesEffectiveChoicesAndPortableHotkeys) {
    cfg["selected_models"] = {{"qwen", "gone"}, {"zhipu", "glm-4.6v-flash"}};
    cfg["active_provider"] = "zhipu";
    cfg["hotkey"] = "Ctrl+Shift+Z";
    cfg["hotkey_multi"] = "alt+F2";
    const Config providers_before = cfg["providers"];
    open();
    save();

    EXPECT_EQ(cfg["providers"], providers_before);
    const Config expected_choices = {{"qwen", "qwen3.8-max"},
                                     {"zhipu", "glm-4.6v-flash"},
                                     {"deepseek", "deepseek-v4-flash-vision-exp"},
                                     {"doubao", "doubao-seed-1-6-vision-250815"},
                                     {"kimi", "kimi-k3"}};
    EXPECT_EQ(cfg["selected_models"], expected_choices);
    EXPECT_EQ(cfg["active_provider"], "zhipu");
    EXPECT_EQ(cfg["mode"], "direct");
    EXPECT_EQ(cfg["ocr_provider"], "qwen");
    EXPECT_EQ(cfg["hotkey"], "ctrl+shift+z");
    EXPECT_EQ(cfg["hotkey_multi"], "alt+f2");
    for (const char* slot : {"zhipu", "deepseek", "doubao", "dashscope", "kimi"}) EXPECT_EQ(cfg["keys"][slot], "");
}

TEST_F(SettingsDialogTest, SavingStoresTheChosenCurrentEntryModeAndTextExtractionProvider) {
    open();
    current_list(*dialog)->setCurrentIndex(3);
    dialog->findChild<QComboBox*>(QStringLiteral("mode"))->setCurrentIndex(1);
    dialog->findChild<QComboBox*>(QStringLiteral("ocr"))->setCurrentIndex(2);
    save();
    EXPECT_EQ(cfg["active_provider"], "doubao");
    EXPECT_EQ(cfg["mode"], "two_step");
    EXPECT_EQ(cfg["ocr_provider"], "doubao");
}

TEST_F(SettingsDialogTest, RejectingWritesNothing) {
    const Config before = cfg;
    open();
    key_field(*dialog, "zhipu")->setText(QStringLiteral("typed"));
    model_field(*dialog, "qwen")->lineEdit()->setText(QStringLiteral("new-model"));
    current_list(*dialog)->setCurrentIndex(4);
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(cfg, before);
}

struct TypedCase {
    const char* name;
    const char* typed;
    bool confirm;  // pressed Enter in the field
    Config selected;  // the qwen choice afterwards; null: none stored
    std::size_t models;
};

class TypedModel : public SettingsDialogTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedModel, BecomesTheSelectionAndANewModelUnlessItNamesAKnownOne) {
    const TypedCase& c = GetParam();
    cfg.erase("selected_models");
    open();
    QComboBox* qwen = model_field(*dialog, "qwen");
    qwen->lineEdit()->setText(QString::fromUtf8(c.typed));
    if (c.confirm) {
        QTest::keyClick(qwen->lineEdit(), Qt::Key_Return);
        // Enter also reaches the dialog, whose default button is "保存".
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
    }
    if (dialog->isVisible()) save();

    const Config& models = provider("qwen")["models"];
    EXPECT_EQ(models.size(), c.models);
    if (c.selected.is_null()) {
        EXPECT_FALSE(cfg["selected_models"].contains("qwen"));
    } else {
        EXPECT_EQ(cfg["selected_models"]["qwen"], c.selected);
    }
    if (c.models == 3) {
        EXPECT_EQ(models.back(), Config({{"id", c.selected}, {"label", c.selected}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Typing, TypedModel,
    ::testing::Values(TypedCase{"NewName", "my-model", false, "my-model", 3},
                      TypedCase{"NewNameConfirmedAndTrimmed", "  我的模型  ", true, "我的模型", 3},
                      TypedCase{"KnownLabelConfirmed", "3.7Plus", true, "qwen3.7-plus", 2},
                      // Not confirmed, the field's entry is still the first model,
                      // whose label is not what the field shows.
                      TypedCase{"KnownLabelNotConfirmed", "3.7Plus", false, "3.7Plus", 3},
                      TypedCase{"KnownIdTyped", "qwen3.7-plus", false, "qwen3.7-plus", 2},
                      TypedCase{"BlanksOnly", "   ", false, nullptr, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsDialogTest, ATypedModelIsAnEntryOfTheNextDialog) {
    open();
    model_field(*dialog, "kimi")->lineEdit()->setText(QStringLiteral("kimi-k9"));
    save();
    open();
    QComboBox* kimi = model_field(*dialog, "kimi");
    EXPECT_EQ(entry_texts(kimi), (std::vector<QString>{QStringLiteral("K3"), QStringLiteral("kimi-k9")}));
    EXPECT_EQ(kimi->currentText(), QStringLiteral("kimi-k9"));
    EXPECT_EQ(kimi->currentData().toString(), QStringLiteral("kimi-k9"));
}

TEST_F(SettingsDialogTest, ChangingARowsModelRebuildsTheListAndKeepsTheCurrentProvider) {
    cfg["active_provider"] = "zhipu";
    open();
    QComboBox* list = current_list(*dialog);
    list->setCurrentIndex(3);
    model_field(*dialog, "qwen")->setCurrentIndex(1);
    EXPECT_EQ(list->currentIndex(), 3);
    EXPECT_EQ(list->itemText(2), QStringLiteral("千问·3.7Plus"));
    EXPECT_EQ(carried(2).second, "qwen3.7-plus");

    // Another model for the current provider: its entry stays current, now
    // carrying that model.
    cfg["active_provider"] = "qwen";
    cfg["selected_models"] = {{"qwen", "qwen3.7-plus"}};
    list->setCurrentIndex(2);
    model_field(*dialog, "zhipu")->setCurrentIndex(2);
    EXPECT_EQ(list->currentIndex(), 2);
    model_field(*dialog, "qwen")->setCurrentIndex(0);
    EXPECT_EQ(list->currentIndex(), 2);
    EXPECT_EQ(carried(2), std::make_pair(std::string("qwen"), model_field(*dialog, "qwen")->currentData().toString().toStdString()));
}

TEST_F(SettingsDialogTest, LeavingARowsModelFieldRebuildsTheList) {
    cfg["active_provider"] = "deepseek";
    open();
    QApplication::setActiveWindow(dialog.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get(), ::kelvane::test::kWindowWaitMs));
    QComboBox* list = current_list(*dialog);
    QLineEdit* zhipu_text = model_field(*dialog, "zhipu")->lineEdit();

    zhipu_text->setFocus();
    ASSERT_TRUE(wait_until([&] { return zhipu_text->hasFocus(); }));
    list->setCurrentIndex(4);
    zhipu_text->setText(QStringLiteral(" glm-x "));  // typed, not confirmed
    key_field(*dialog, "zhipu")->setFocus();
    ASSERT_TRUE(wait_until([&] { return list->itemText(0) == QStringLiteral("智谱·glm-x"); }));
    EXPECT_EQ(list->currentIndex(), 4);
    // A name typed over the field's entry is the model the entry stands for,
    // as it is for saving.
    EXPECT_EQ(carried(0).second, "glm-x");
}

// Typing a model over the current provider's row and leaving the field
// once moved the current entry to the first provider, and saving made that
// one active.
TEST_F(SettingsDialogTest, AModelTypedForTheActiveProviderKeepsItActive) {
    cfg["active_provider"] = "qwen";
    cfg["selected_models"] = {{"qwen", "qwen3.7-plus"}};
    open();
    QApplication::setActiveWindow(dialog.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get(), ::kelvane::test::kWindowWaitMs));
    QComboBox* list = current_list(*dialog);
    ASSERT_EQ(list->currentIndex(), 2);
    QLineEdit* qwen_text = model_field(*dialog, "qwen")->lineEdit();
    qwen_text->setFocus();
    ASSERT_TRUE(wait_until([&] { return qwen_text->hasFocus(); }));
    qwen_text->setText(QStringLiteral("qwen-new"));
    key_field(*dialog, "qwen")->setFocus();
    ASSERT_TRUE(wait_until([&] { return list->itemText(2) == QStringLiteral("千问·qwen-new"); }));
    EXPECT_EQ(list->currentIndex(), 2);
    save();
    EXPECT_EQ(cfg["active_provider"], "qwen");
    EXPECT_EQ(cfg["selected_models"]["qwen"], "qwen-new");
}

TEST_F(SettingsDialogTest, AProviderWithoutModelsHasAnEmptyFieldAndKeepsItsChoice) {
    provider("kimi")["models"] = Config::array();
    provider("doubao").erase("models");
    cfg["selected_models"] = {{"kimi", "kept"}};
    cfg["active_provider"] = "doubao";
    open();
    for (const char* id : {"kimi", "doubao"}) {
        SCOPED_TRACE(id);
        QComboBox* field = model_field(*dialog, id);
        EXPECT_EQ(field->count(), 0);
        EXPECT_EQ(field->currentIndex(), -1);
        EXPECT_EQ(field->currentText(), QString());
    }
    QComboBox* list = current_list(*dialog);
    EXPECT_EQ(list->itemText(3), QStringLiteral("豆包·"));
    EXPECT_EQ(list->itemText(4), QStringLiteral("Kimi·"));
    EXPECT_EQ(carried(3), std::make_pair(std::string("doubao"), std::string()));
    EXPECT_EQ(carried(4), std::make_pair(std::string("kimi"), std::string()));
    EXPECT_EQ(list->currentIndex(), 3);  // no stored choice for doubao: marked

    save();
    EXPECT_EQ(cfg["selected_models"]["kimi"], "kept");
    EXPECT_FALSE(cfg["selected_models"].contains("doubao"));
    EXPECT_EQ(provider("kimi")["models"], Config::array());
    EXPECT_FALSE(provider("doubao").contains("models"));
    EXPECT_EQ(cfg["active_provider"], "doubao");
}

TEST_F(SettingsDialogTest, WithoutProvidersTheListIsEmptyAndTheActiveProviderStays) {
    cfg["providers"] = Config::array();
    cfg["active_provider"] = "qwen";
    cfg["selected_models"] = {{"qwen", "qwen3.7-plus"}};
    open();
    EXPECT_EQ(current_list(*dialog)->count(), 0);
    auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
    EXPECT_EQ(label_at(grid, 2, 0)->text(), QStringLiteral("答题快捷键："));
    EXPECT_EQ(label_at(grid, 3, 0)->text(), QStringLiteral("连拍快捷键："));
    EXPECT_NE(grid->itemAtPosition(4, 0)->layout(), nullptr);
    save();
    EXPECT_EQ(cfg["active_provider"], "qwen");
    EXPECT_EQ(cfg["selected_models"], Config({{"qwen", "qwen3.7-plus"}}));
}

TEST_F(SettingsDialogTest, KeysAreStoredTrimmedAndBlankKeysEmpty) {
    cfg["keys"]["deepseek"] = "old-key";
    cfg["keys"]["kimi"] = "kept";
    open();
    key_field(*dialog, "zhipu")->setText(QStringLiteral("  zk-new\t"));
    key_field(*dialog, "deepseek")->setText(QStringLiteral("   "));
    key_field(*dialog, "qwen")->setText(QStringLiteral("\u3000ds-new\u3000"));
    save();
    EXPECT_EQ(cfg["keys"]["zhipu"], "zk-new");
    EXPECT_EQ(cfg["keys"]["deepseek"], "");
    EXPECT_EQ(cfg["keys"]["dashscope"], "ds-new");
    EXPECT_EQ(cfg["keys"]["kimi"], "kept");
    EXPECT_EQ(cfg["keys"]["doubao"], "");
}

struct ModeCase {
    const char* name;
    Config mode;  // null: no "mode"
    Config ocr;   // null: no "ocr_provider"
    int mode_index;
    int ocr_index;
    const char* saved_mode;
    const char* saved_ocr;
};

class ModeLists : public SettingsDialogTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeLists, ShowTheStoredChoiceOrTheirFallbackAndSaveIt) {
    const ModeCase& c = GetParam();
    cfg.erase("mode");
    cfg.erase("ocr_provider");
    if (!c.mode.is_null()) cfg["mode"] = c.mode;
    if (!c.ocr.is_null()) cfg["ocr_provider"] = c.ocr;
    open();
    EXPECT_EQ(dialog->findChild<QComboBox*>(QStringLiteral("mode"))->currentIndex(), c.mode_index);
    EXPECT_EQ(dialog->findChild<QComboBox*>(QStringLiteral("ocr"))->currentIndex(), c.ocr_index);
    save();
    EXPECT_EQ(cfg["mode"], c.saved_mode);
    EXPECT_EQ(cfg["ocr_provider"], c.saved_ocr);
}

INSTANTIATE_TEST_SUITE_P(
    Fallbacks, ModeLists,
    ::testing::Values(ModeCase{"Direct", "direct", "qwen", 0, 0, "direct", "qwen"},
                      ModeCase{"TwoStepZhipu", "two_step", "zhipu", 1, 1, "two_step", "zhipu"},
                      ModeCase{"Doubao", "direct", "doubao", 0, 2, "direct", "doubao"},
                      ModeCase{"UnknownModeAndProvider", "fancy", "kimi", 1, 0, "two_step", "qwen"},
                      ModeCase{"ValuesOfAnotherType", 3, false, 1, 0, "two_step", "qwen"},
                      ModeCase{"Missing", nullptr, nullptr, 0, 0, "direct", "qwen"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HotkeyCase {
    const char* name;
    const char* sequence;  // portable text set into the answer editor; "" clears it
    const char* saved;
};

class HotkeyEditor : public SettingsDialogTest, public ::testing::WithParamInterface<HotkeyCase> {};

TEST_P(HotkeyEditor, StoresThePortableTextLowerCasedOrKeepsTheOldOneWhenEmpty) {
    const HotkeyCase& c = GetParam();
    cfg["hotkey"] = "ctrl+alt+f2";
    open();
    QKeySequenceEdit* editor = hotkey_editor(*dialog);
    EXPECT_EQ(editor->keySequence(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F2));
    if (*c.sequence)
        editor->setKeySequence(QKeySequence::fromString(QString::fromUtf8(c.sequence), QKeySequence::PortableText));
    else
        editor->clear();
    save();
    EXPECT_EQ(cfg["hotkey"], c.saved);
    EXPECT_EQ(cfg["hotkey_multi"], "ctrl+shift+0");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HotkeyEditor,
    ::testing::Values(HotkeyCase{"OneChord", "Ctrl+Alt+Q", "ctrl+alt+q"},
                      HotkeyCase{"SeveralChords", "Ctrl+A, Ctrl+B", "ctrl+a, ctrl+b"},
                      HotkeyCase{"KeyTheParserDoesNotKnow", "Ctrl+PgUp", "ctrl+pgup"},
                      HotkeyCase{"MetaAndFunctionKey", "Meta+Shift+F13", "meta+shift+f13"},
                      HotkeyCase{"Empty", "", "ctrl+alt+f2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsDialogTest, AKeyCombinationPressedInTheEditorIsStored) {
    open();
    QApplication::setActiveWindow(dialog.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get(), ::kelvane::test::kWindowWaitMs));
    QKeySequenceEdit* editor = hotkey_editor(*dialog, true);
    editor->setFocus();
    ASSERT_TRUE(wait_until([&] { return editor->hasFocus() || editor->isAncestorOf(QApplication::focusWidget()); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_M, Qt::ControlModifier | Qt::AltModifier);
    save();
    EXPECT_EQ(cfg["hotkey_multi"], "ctrl+alt+m");
    EXPECT_EQ(cfg["hotkey"], "ctrl+shift+z");
}

}  // namespace
}  // namespace kelvane
