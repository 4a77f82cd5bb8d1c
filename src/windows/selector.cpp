#include "windows/selector.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace kelvane {

namespace {
const char* const COUNT_STYLE = "color:#FFFFFF; font-weight:bold; font-size:14px;";
constexpr int BUTTON_W = 26;
constexpr int WINDOW_W = 78;
constexpr int WINDOW_H = 38;
}  // namespace

MultiShotDialog::MultiShotDialog(QWidget* parent) : DragPanel(parent) {
    setWindowFlags(floating_window_flags());
    setAttribute(Qt::WA_TranslucentBackground);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(6);

    _label = new QLabel(QStringLiteral("0"), this);
    _label->setObjectName(QStringLiteral("count"));
    _label->setStyleSheet(QString::fromLatin1(COUNT_STYLE));
    _label->setAlignment(Qt::AlignCenter);
    row->addWidget(_label);

    auto* confirm = new QPushButton(QString(QChar(0x2713)), this);  // ✓
    confirm->setObjectName(QStringLiteral("confirm"));
    confirm->setStyleSheet(QString::fromLatin1(BTN_STYLE));
    confirm->setFixedWidth(BUTTON_W);
    connect(confirm, &QPushButton::clicked, this, &MultiShotDialog::confirm_clicked);
    row->addWidget(confirm);

    setFixedSize(WINDOW_W, WINDOW_H);
}

void MultiShotDialog::set_count(int n) {
    _label->setText(QString::number(n));
}

}  // namespace kelvane
