/*
 * Registers process-wide substitutes for one font family, so code requesting that name needs no
 * change.
 */
#include "windows/fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace kelvane {

void install_font_fallbacks() {
    const QString yahei = QStringLiteral("Microsoft YaHei");
    // QFontDatabase needs an existing QGuiApplication, so this must run after one is created.
    if (QFontDatabase().families().contains(yahei)) return;
    // Order matters: earlier families are preferred.
    QFont::insertSubstitutions(yahei, {QStringLiteral("Noto Sans CJK SC"),
                                       QStringLiteral("Noto Sans SC"),
                                       QStringLiteral("WenQuanYi Micro Hei"),
                                       QStringLiteral("Droid Sans Fallback")});
}

}  // namespace kelvane
