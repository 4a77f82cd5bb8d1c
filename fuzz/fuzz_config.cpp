// config.json through the loader's and the saver's own halves, without the
// files (at depth, millions of inputs must not each cost files written,
// read and logged; the file steps around them are tested on their own).
// Whatever the file holds, when it is usable: the record is complete; its
// text is in the file format with every key sealed; reading that text gives
// the same record, with no migration left to do.
#include "config/config.h"
#include "config/keys_file.h"
#include "fuzz_support.h"
#include "platform/platform.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kelvane::Config;
using kelvane::fuzz::require;

// A fixed master key, so that a sealed value in a saved input opens again
// when the input is replayed (the real key is random per user).
constexpr char kMasterKey[] = "kelvane-fuzz-master-key-32-bytes";
static_assert(sizeof kMasterKey - 1 == 32, "libsodium secretbox keys are 32 bytes");

// A file as the program writes it today, with a key in each of the five
// slots sealed under the fixed master key: CR LF, every key in its sealed
// form, the largest file a first start writes.
std::string five_sealed_keys_seed() {
    Config rec = kelvane::default_config();
    rec["keys"] = {{"zhipu", "0123456789abcdef0123456789abcdef.AbCdEfGhIjKlMnOp"},
                   {"deepseek", "sk-0123456789abcdef0123456789abcdef"},
                   {"doubao", "01234567-89ab-cdef-0123-456789abcdef"},
                   {"dashscope", "sk-0123456789abcdef0123456789abcdef"},
                   {"kimi", "sk-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKl"}};
    const std::optional<std::string> text = kelvane::_file_text(rec);
    require(text.has_value(), "the five keys could not be sealed in the initializer");
    return *text;
}

// One file that reaches the sealed-key path by other roads: LF line ends, a
// key in clear as a hand edit leaves it, and a value that looks sealed but
// does not open.
std::string sealed_seed() {
    Config rec = kelvane::default_config();
    const std::optional<std::string> sealed = platform::protect_secret("zk-fuzz.0123456789");
    require(sealed.has_value(), "protect_secret failed in the initializer");
    rec["keys"]["zhipu"] = *sealed;
    rec["keys"]["kimi"] = "kelvane:sodium:v1:AAAA";
    rec["keys"]["deepseek"] = "sk-plain-key";
    return rec.dump(2);
}

void check_complete(const Config& rec, const char* which) {
    static const Config defaults = kelvane::default_config();
    require(rec.is_object(), which);
    for (const auto& member : defaults.items())
        require(rec.contains(member.key()), "a member of the defaults is missing", member.key());
    const auto keys = rec.find("keys");
    require(keys->is_object(), "\"keys\" is no object", keys->dump());
    for (std::string_view slot : kelvane::KEY_SLOTS) {
        const auto value = keys->find(std::string(slot));
        require(value != keys->end() && value->is_string(), "a key slot is missing or no text",
                std::string(slot));
    }
}

// The file as save_config wrote it: UTF-8 without a byte-order mark, CR LF
// line ends, and no key text in clear.
void check_written(const std::string& text) {
    require(!kelvane::fuzz::starts_with(text, "\xEF\xBB\xBF"), "the saved file starts with a BOM");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') require(i > 0 && text[i - 1] == '\r', "a line ends without CR");
        if (text[i] == '\r') require(i + 1 < text.size() && text[i + 1] == '\n', "a lone CR");
    }
    const Config saved = Config::parse(text);  // throws (a finding) if unreadable
    const auto keys = saved.find("keys");
    require(keys != saved.end() && keys->is_object(), "the saved file has no \"keys\" object");
    for (const auto& item : keys->items()) {
        if (!item.value().is_string()) continue;
        const std::string value = item.value().get<std::string>();
        require(value.empty() || platform::is_protected_secret(value), "a key is saved in clear",
                item.key());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const std::filesystem::path root = kelvane::fuzz::private_folder("kelvane-fuzz-config");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("APPDATA", (root / "appdata").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    std::filesystem::create_directories(root / "share" / "kelvane");
    const auto master = root / "share" / "kelvane" / "master.key";
    kelvane::fuzz::write_bytes(master, kMasterKey, 32);
    ::chmod(master.c_str(), 0600);
    // The sealed seeds go into the first corpus folder named on the command
    // line (run-fuzz.sh passes a scratch folder first).
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        std::error_code ec;
        if (arg[0] == '-' || !std::filesystem::is_directory(arg, ec)) continue;
        const std::string seed = sealed_seed();
        kelvane::fuzz::write_bytes(std::filesystem::path(arg) / "sealed-keys.json", seed.data(), seed.size());
        const std::string five = five_sealed_keys_seed();
        kelvane::fuzz::write_bytes(std::filesystem::path(arg) / "five-sealed-keys.json", five.data(), five.size());
        break;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool migrated = false;
    std::optional<Config> first;
    try {
        first = kelvane::_record_from_file_bytes(std::string_view(reinterpret_cast<const char*>(data), size),
                                                 migrated);
    } catch (...) {
        // Unusable: load_config puts the defaults in its place.
    }
    if (!first) return 0;
    check_complete(*first, "the first reading gave no object");

    const std::optional<std::string> written = kelvane::_file_text(*first);
    require(written.has_value(), "the record could not be turned into file text");
    check_written(*written);

    bool migrated_again = true;
    const std::optional<Config> second = kelvane::_record_from_file_bytes(*written, migrated_again);
    require(second.has_value(), "the written text is unusable", *written);
    check_complete(*second, "the second reading gave no object");
    require(!migrated_again, "the written text needs a migration", *written);
    require(*second == *first, "the written record reads as another record", second->dump());
    return 0;
}
