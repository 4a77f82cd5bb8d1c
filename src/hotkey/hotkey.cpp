#include "hotkey/hotkey.h"

#include "base/text.h"
#include "platform/platform.h"

#include <QChar>
#include <QString>
#include <QVector>

#include <unordered_map>

namespace kelvane {

namespace {

const std::unordered_map<std::string, unsigned>& name_to_modifier() {
    static const std::unordered_map<std::string, unsigned> table = {
        {"ctrl", platform::HOTKEY_CONTROL}, {"control", platform::HOTKEY_CONTROL},
        {"shift", platform::HOTKEY_SHIFT},  {"alt", platform::HOTKEY_ALT},
        {"win", platform::HOTKEY_WIN},      {"meta", platform::HOTKEY_WIN},
        {"super", platform::HOTKEY_WIN},
    };
    return table;
}

// f1 … f24 carry the Windows codes of F1 … F24 (112 … 135).
const std::unordered_map<std::string, unsigned>& function_keys() {
    static const auto table = [] {
        std::unordered_map<std::string, unsigned> t;
        for (unsigned n = 1; n <= 24; ++n) t["f" + std::to_string(n)] = 111 + n;
        return t;
    }();
    return table;
}

const std::unordered_map<std::string, unsigned>& extra_keys() {
    static const std::unordered_map<std::string, unsigned> table = {
        {"`", 192},     {"backquote", 192}, {"oem_3", 192}, {"esc", 27},    {"escape", 27},
        {"tab", 9},     {"space", 32},      {"enter", 13},  {"return", 13},
    };
    return table;
}

std::u32string lower_case(std::u32string_view text) {
    QString lowered =
        QString::fromUcs4(reinterpret_cast<const uint*>(text.data()), static_cast<int>(text.size())).toLower();
    QVector<uint> ucs4 = lowered.toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

// The single code point of c's upper-case form; nullopt where that form is
// longer (ß → SS).
std::optional<char32_t> upper_case(char32_t c) {
    uint code = c;
    QVector<uint> upper = QString::fromUcs4(&code, 1).toUpper().toUcs4();
    if (upper.size() != 1) return std::nullopt;
    return upper[0];
}

}  // namespace

ParsedHotkey parse_hotkey(const std::string& text) {
    const std::u32string all = to_code_points(text);
    if (trim_code_points(all).empty()) throw HotkeyError("快捷键为空");

    unsigned modifiers = 0;
    std::optional<unsigned> main_key;
    size_t start = 0;
    for (;;) {
        size_t plus = all.find(U'+', start);
        const std::u32string part = all.substr(start, plus == std::u32string::npos ? std::u32string::npos : plus - start);
        const std::u32string p = lower_case(trim_code_points(part));
        const std::string name = to_utf8(p);
        if (!p.empty()) {
            if (auto mod = name_to_modifier().find(name); mod != name_to_modifier().end()) {
                modifiers |= mod->second;
            } else if (p.size() == 1 && QChar::isLetterOrNumber(static_cast<uint>(p[0])) && upper_case(p[0])) {
                main_key = static_cast<unsigned>(*upper_case(p[0]));
            } else if (auto f = function_keys().find(name); f != function_keys().end()) {
                main_key = f->second;
            } else if (auto extra = extra_keys().find(name); extra != extra_keys().end()) {
                main_key = extra->second;
            } else {
                throw HotkeyError("无法识别的按键：" + name);
            }
        }
        if (plus == std::u32string::npos) break;
        start = plus + 1;
    }
    if (!main_key) throw HotkeyError("快捷键缺少主键：" + text);
    return {modifiers | platform::HOTKEY_NO_REPEAT, *main_key};
}

bool register_hotkey(int hotkey_id, const std::string& text) {
    try {
        const ParsedHotkey key = parse_hotkey(text);
        return platform::register_hotkey(hotkey_id, key.modifiers, key.virtual_key);
    } catch (...) {
        return false;
    }
}

void unregister_hotkey(int hotkey_id) {
    platform::unregister_hotkey(hotkey_id);
}

HotkeyFilter::HotkeyFilter(std::map<int, std::function<void()>> callbacks)
    : _callbacks(std::move(callbacks)) {}

bool HotkeyFilter::nativeEventFilter(const QByteArray& eventType, void* message, long*) {
    try {
        if (auto id = platform::hotkey_id_of(eventType.constData(), message)) {
            auto callback = _callbacks.find(*id);
            if (callback != _callbacks.end() && callback->second) callback->second();
        }
    } catch (...) {
        // A failing callback must not take the event loop down with it.
    }
    return false;
}

}  // namespace kelvane
