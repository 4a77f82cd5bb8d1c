// The multi-shot counter: how many captures are collected, and "✓" to send
// them. A plain floating window (no modal loop), hidden rather than deleted
// when closed, so the one window lives for the whole run.
#pragma once

#include "windows/panel.h"

class QLabel;

namespace kelvane {

inline constexpr const char* BTN_STYLE =
    "QPushButton { color:#2A6BFF; background:white; border:none; padding:3px 8px; "
    "border-radius:5px; font-weight:bold; font-size:12px; }"
    "QPushButton:hover { background:#E8F0FF; }"
    "QPushButton:pressed { background:#D0DFFF; }";

class MultiShotDialog : public DragPanel {
    Q_OBJECT
public:
    explicit MultiShotDialog(QWidget* parent = nullptr);

    void set_count(int n);

signals:
    void confirm_clicked();

private:
    QLabel* _label = nullptr;
};

}  // namespace kelvane
