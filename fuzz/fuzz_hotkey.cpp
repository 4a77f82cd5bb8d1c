// parse_hotkey over any bytes (invalid UTF-8 included): either a hotkey with
// the no-repeat flag, known modifier flags only and a main key, or a HotkeyError
// with one of the three texts.
#include "fuzz_support.h"
#include "hotkey/hotkey.h"
#include "platform/platform.h"

#include <cstdint>
#include <string>

namespace {

using kelvane::fuzz::require;
using kelvane::fuzz::starts_with;

const std::string kEmpty = "快捷键为空";
const std::string kNoMainKey = "快捷键缺少主键：";
const std::string kUnknown = "无法识别的按键：";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const kelvane::ParsedHotkey key = kelvane::parse_hotkey(text);
        using namespace ::platform;
        require((key.modifiers & HOTKEY_NO_REPEAT) != 0, "no-repeat flag missing");
        require((key.modifiers & ~(HOTKEY_ALT | HOTKEY_CONTROL | HOTKEY_SHIFT | HOTKEY_WIN | HOTKEY_NO_REPEAT)) == 0,
                "unknown modifier flags");
        require(key.virtual_key != 0 && key.virtual_key <= 0x10FFFF, "no main key");
    } catch (const kelvane::HotkeyError& e) {
        // what() ends at the first NUL, so the text it quotes is only
        // compared whole when there is none.
        const std::string message = e.what();
        const bool whole = text.find('\0') == std::string::npos;
        if (starts_with(message, kNoMainKey)) {
            // The text exactly as it was passed in.
            require(!whole || message == kNoMainKey + text, "the missing-key error changed the text", message);
        } else if (starts_with(message, kUnknown)) {
            const std::string part = message.substr(kUnknown.size());
            require(part.find('+') == std::string::npos && (!whole || !part.empty()),
                    "the unknown-key error names no single part", message);
        } else {
            require(message == kEmpty, "an error with another text", message);
        }
    }
    return 0;
}
