// keys.txt in any bytes: its reading always gives the five slots in order,
// each "" or a key: ASCII, no blank, no line break, nothing to trim. For a
// file of plain ASCII the keys are also worked out here independently.
#include "config/keys_file.h"
#include "config/providers.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kelvane::Config;
using kelvane::fuzz::require;

bool is_break(char c) { return (c >= '\n' && c <= '\r') || (c >= '\x1C' && c <= '\x1E'); }
bool is_space(char c) { return (c >= '\t' && c <= '\r') || (c >= '\x1C' && c <= '\x1F') || c == ' '; }

void check_key(const std::string& key, const std::string& slot) {
    if (key.empty()) return;
    for (char c : key) {
        require(static_cast<unsigned char>(c) < 0x80, "a key holds a non-ASCII byte", slot);
        require(c != ' ', "a key holds a blank", slot);
        require(!is_break(c), "a key holds a line break", slot);
    }
    require(!is_space(key.front()) && !is_space(key.back()), "a key is not trimmed", slot);
}

// The keys of an all-ASCII file, read the simple way: lines end at any line
// break (CR LF counting as one), blanks and control white space are trimmed,
// and a line with a blank inside holds no key.
std::vector<std::string> ascii_keys(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_break(text[i])) {
            line += text[i];
            continue;
        }
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    std::vector<std::string> keys(5);
    for (std::size_t i = 0; i < 5 && i < lines.size(); ++i) {
        std::string l = lines[i];
        while (!l.empty() && is_space(l.front())) l.erase(l.begin());
        while (!l.empty() && is_space(l.back())) l.pop_back();
        keys[i] = l.find(' ') == std::string::npos ? l : "";
    }
    return keys;
}

}  // namespace

// The file's bytes go straight to the decoder (reading the file is its own,
// separately tested step): at depth, millions of inputs must not each cost a
// file written and read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Config keys = kelvane::_keys_from_file_bytes(
        std::string_view(reinterpret_cast<const char*>(data), size));

    require(keys.is_object() && keys.size() == kelvane::KEY_SLOTS.size(), "not five key slots", keys.dump());
    std::size_t i = 0;
    for (const auto& item : keys.items()) {
        const std::string slot(kelvane::KEY_SLOTS[i++]);
        require(item.key() == slot, "key slots out of order", item.key());
        require(item.value().is_string(), "a key is no text", slot);
        check_key(item.value().get<std::string>(), slot);
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        const std::vector<std::string> expected = ascii_keys(text);
        for (std::size_t s = 0; s < expected.size(); ++s) {
            const std::string slot(kelvane::KEY_SLOTS[s]);
            require(keys[slot].get<std::string>() == expected[s], "an ASCII file read otherwise", slot);
        }
    }
    return 0;
}
