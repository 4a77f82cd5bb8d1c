// Global hotkeys: the text form ("ctrl+shift+z"), registration under a
// fixed id, and the native event filter that dispatches presses by id.
#pragma once

#include <QAbstractNativeEventFilter>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace kelvane {

constexpr int HK_TRIGGER = 1;
constexpr int HK_MULTI = 2;
constexpr int HK_ESC = 3;
constexpr int HK_RECALL = 4;

struct ParsedHotkey {
    unsigned modifiers = 0;  // platform::HOTKEY_* flags, HOTKEY_NO_REPEAT always included
    unsigned virtual_key = 0;
    bool operator==(const ParsedHotkey& o) const {
        return modifiers == o.modifiers && virtual_key == o.virtual_key;
    }
};

class HotkeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a hotkey text; throws HotkeyError with a readable text.
ParsedHotkey parse_hotkey(const std::string& text);

// Parses and registers under `hotkey_id`; false when the text does not parse
// or the system refuses the combination. Reports nothing itself.
bool register_hotkey(int hotkey_id, const std::string& text);

// Releases whatever is held under `hotkey_id`; never fails.
void unregister_hotkey(int hotkey_id);

// Hands every hotkey press to the callback bound to its id. The map is fixed
// at construction; a failing callback never disturbs the event loop.
class HotkeyFilter : public QAbstractNativeEventFilter {
public:
    explicit HotkeyFilter(std::map<int, std::function<void()>> callbacks);
    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

private:
    const std::map<int, std::function<void()>> _callbacks;
};

}  // namespace kelvane
