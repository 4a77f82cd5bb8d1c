#include "config/config.h"

#include "base/data_folders.h"
#include "base/debug_log.h"
#include "base/file_io.h"
#include "base/text.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace kelvane {

namespace {

constexpr std::size_t kMaxConfigBytes = 16u * 1024 * 1024;
// An unusable file is kept as a copy up to this size (larger ones are only
// ever made by accident, not by hand).
constexpr std::size_t kMaxKeptBytes = 64u * 1024 * 1024;

bool write_file(const std::string& path, const std::string& bytes) { return platform::replace_file(path, bytes); }
// nlohmann's parser itself is iterative, but copying, comparing and dumping a
// value recurse once per level; deeper files are refused while parsing.
constexpr int kMaxDepth = 256;

// The six members that a migration carries over from the old file.
constexpr const char* kCarriedMembers[] = {"keys", "overlay_pos", "hotkey",
                                           "mode", "ocr_provider", "last_answer"};

// ---- sealed keys that could not be opened ---------------------------------
//
// A sealed key that cannot be opened here (a file from another user account
// or machine, a master key that was briefly unreadable) is "" in memory, as
// it must be. Writing "" back at the next save would destroy the only copy
// of that key, so the sealed text is remembered here, by member name of
// "keys", and written again as long as the record still holds "" for that
// member; a non-empty key set by the user replaces it for good. There is one
// live record per run, so module-level state is enough; load_config starts it
// afresh. The mutex only makes stray calls from other threads harmless.
std::mutex g_unopened_mutex;
std::map<std::string, std::string> g_unopened;

// A config.json that exists but cannot be read (another program holds it,
// no permission) may well hold the user's keys and providers: this run
// does without it and never writes over it. Set by load_config.
std::atomic<bool> g_leave_file_alone{false};

// Replacements of config.json made by save_config in this run.
std::atomic<std::uint64_t> g_saves{0};

void forget_all_unopened() {
    std::lock_guard<std::mutex> lock(g_unopened_mutex);
    g_unopened.clear();
}

void remember_unopened(const std::string& member, const std::string& sealed) {
    std::lock_guard<std::mutex> lock(g_unopened_mutex);
    g_unopened[member] = sealed;
}

// ---- building the defaults -------------------------------------------------

Config build_defaults() {
    Config cfg = Config::object();
    cfg["preset_rev"] = PRESET_REV;
    Config keys = Config::object();
    for (std::string_view slot : KEY_SLOTS) keys[std::string(slot)] = "";
    cfg["keys"] = std::move(keys);
    cfg["providers"] = preset_providers();
    cfg["active_provider"] = "zhipu";
    cfg["selected_models"] = Config::object();
    cfg["hotkey"] = "ctrl+shift+z";
    cfg["hotkey_multi"] = "ctrl+shift+0";
    cfg["mode"] = "direct";
    cfg["ocr_provider"] = "qwen";
    cfg["overlay_pos"] = nullptr;
    cfg["last_answer"] = "";
    cfg["first_run_done"] = false;
    return cfg;
}

// ---- reading ---------------------------------------------------------------

// "No value at all": null, false, 0, "", [] or {}.
bool is_falsy(const Config& v) {
    switch (v.type()) {
        case Config::value_t::null:
            return true;
        case Config::value_t::boolean:
            return !v.get<bool>();
        case Config::value_t::number_integer:
            return v.get<std::int64_t>() == 0;
        case Config::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 0;
        case Config::value_t::number_float:
            return v.get<double>() == 0.0;
        case Config::value_t::string:
            return v.get_ref<const std::string&>().empty();  // json::empty() is false for texts
        case Config::value_t::array:
        case Config::value_t::object:
            return v.empty();
        default:
            return false;
    }
}

bool is_current_revision(const Config& rec) {
    auto it = rec.find("preset_rev");
    if (it == rec.end()) return false;  // counts as revision 1
    switch (it->type()) {
        case Config::value_t::number_integer:
            return it->get<std::int64_t>() == PRESET_REV;
        case Config::value_t::number_unsigned:
            return it->get<std::uint64_t>() == static_cast<std::uint64_t>(PRESET_REV);
        case Config::value_t::number_float:
            return it->get<double>() == static_cast<double>(PRESET_REV);
        default:
            return false;
    }
}

Config parse_limited(std::string_view text) {
    Config::parser_callback_t guard = [](int depth, Config::parse_event_t, Config&) {
        if (depth > kMaxDepth) throw std::runtime_error("config.json nested too deeply");
        return true;
    };
    return Config::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/true,
                         /*ignore_comments=*/false);
}

// Keys at rest, reading side: sealed values of "keys" become plain keys; a
// sealed value that cannot be opened becomes "" and is remembered.
void open_sealed_keys(Config& rec) {
    auto keys = rec.find("keys");
    if (keys == rec.end() || !keys->is_object()) return;
    for (auto& item : keys->items()) {
        Config& value = item.value();
        if (!value.is_string()) continue;
        const std::string text = value.get<std::string>();
        if (!platform::is_protected_secret(text)) continue;  // a plain key
        if (std::optional<std::string> plain = platform::unprotect_secret(text)) {
            value = std::move(*plain);
        } else {
            remember_unopened(item.key(), text);
            value = "";
        }
    }
}

// Every key slot present as a text: a missing slot is added, a slot holding
// no text (a hand-edited number, null, ...) is "" in memory. Other members
// of "keys" stay as they are.
void complete_key_slots(Config& keys) {
    for (std::string_view slot : KEY_SLOTS) {
        const std::string name(slot);
        auto it = keys.find(name);
        if (it == keys.end())
            keys[name] = "";
        else if (!it->is_string())
            *it = "";
    }
}

}  // namespace

std::optional<Config> _record_from_file_bytes(std::string_view text, bool& migrated) {
    migrated = false;
    forget_all_unopened();
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!is_valid_utf8(text)) return std::nullopt;

    Config rec = parse_limited(text);
    if (!rec.is_object()) return std::nullopt;
    open_sealed_keys(rec);

    if (_is_legacy(rec) || !is_current_revision(rec)) {
        Config fresh = default_config();
        for (const char* name : kCarriedMembers) {
            auto it = rec.find(name);
            if (it != rec.end() && !it->is_null()) fresh[name] = std::move(*it);
        }
        Config& keys = fresh["keys"];
        if (!keys.is_object()) return std::nullopt;
        complete_key_slots(keys);
        rec = std::move(fresh);
        migrated = true;
    }

    for (const auto& member : default_config().items()) {
        if (!rec.contains(member.key())) rec[member.key()] = member.value();
    }

    Config& keys = rec["keys"];
    if (is_falsy(keys)) keys = Config::object();
    if (!keys.is_object()) return std::nullopt;
    complete_key_slots(keys);
    return rec;
}

namespace {

// The bytes of an existing file: std::nullopt when they are unusable; a
// migrated record is written back at once.
std::optional<Config> load_existing(const std::string& bytes) {
    try {
        bool migrated = false;
        std::optional<Config> rec = _record_from_file_bytes(bytes, migrated);
        if (rec && migrated) save_config(*rec);
        return rec;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// ---- writing ---------------------------------------------------------------

std::optional<std::string> _file_text(const Config& cfg) {
    Config out = cfg;
    if (out.is_object()) {
        auto keys = out.find("keys");
        if (keys != out.end() && keys->is_object()) {
            std::lock_guard<std::mutex> lock(g_unopened_mutex);
            for (auto& item : keys->items()) {
                Config& value = item.value();
                if (!value.is_string()) continue;  // no key text: written as it stands
                const std::string plain = value.get<std::string>();
                if (plain.empty()) {
                    auto kept = g_unopened.find(item.key());
                    if (kept != g_unopened.end()) value = kept->second;
                    continue;
                }
                g_unopened.erase(item.key());
                std::optional<std::string> sealed = platform::protect_secret(plain);
                if (!sealed) return std::nullopt;
                value = std::move(*sealed);
            }
        }
    }
    // Invalid UTF-8 in a text would make dump() throw; it is written as U+FFFD.
    const std::string dumped = out.dump(2, ' ', /*ensure_ascii=*/false,
                                        nlohmann::detail::error_handler_t::replace);
    // dump() escapes every line break inside a text, so each raw LF is a line end.
    std::string text;
    text.reserve(dumped.size() + dumped.size() / 16);
    for (char ch : dumped) {
        if (ch == '\n') text += '\r';
        text += ch;
    }
    return text;
}

std::string config_path() { return detail::join_path(data_dir(), "config.json"); }

const Config& default_config() {
    static const Config defaults = build_defaults();
    return defaults;
}

bool _is_legacy(const Config& cfg) {
    if (!cfg.is_object()) return false;
    auto it = cfg.find("providers");
    if (it == cfg.end() || is_falsy(*it)) return false;
    const Config& providers = *it;
    if (providers.is_string()) return false;  // its first element is a character, no object
    if (!providers.is_array())
        throw std::invalid_argument("\"providers\" has no first element to look at");
    const Config& first = providers.front();
    return first.is_object() && first.contains("type");
}

namespace {

// An unusable config.json may hold the only copy of the user's keys
// (keys.txt may be long gone): before the defaults replace it, the bytes
// just read are kept beside it as config.json.bad, the latest one only, as
// private as the file. False when that copy could not be written.
bool keep_unusable_copy(const std::string& bytes) {
    if (!write_file(config_path() + ".bad", bytes)) return false;
    append_log_line("config.json unusable, replaced by the defaults; the old file is kept as config.json.bad");
    return true;
}

// The record of a run that must not write over config.json (it cannot be
// read, or no copy of it could be kept): the defaults with the keys of
// keys.txt, in memory only.
Config defaults_leaving_the_file_alone(const char* why) {
    g_leave_file_alone = true;
    append_log_line(std::string(why) + "; this run uses the defaults and leaves the file as it is");
    try {
        Config cfg = default_config();
        cfg["keys"] = read_keys_txt();
        return cfg;
    } catch (...) {
        return default_config();
    }
}

}  // namespace

Config load_config() {
    forget_all_unopened();
    g_leave_file_alone = false;
    constexpr const char* kCannotBeRead = "config.json cannot be read";
    constexpr const char* kCannotBeKept = "config.json unusable, and no copy of it could be kept as config.json.bad";
    try {
        const platform::FileRead file = platform::read_file(config_path(), kMaxKeptBytes);
        switch (file.result) {
            case platform::ReadResult::read:
                if (file.bytes.size() <= kMaxConfigBytes)
                    if (std::optional<Config> rec = load_existing(file.bytes)) return std::move(*rec);
                if (!keep_unusable_copy(file.bytes)) return defaults_leaving_the_file_alone(kCannotBeKept);
                break;
            case platform::ReadResult::missing:
                break;
            case platform::ReadResult::too_large:
                return defaults_leaving_the_file_alone(kCannotBeKept);
            case platform::ReadResult::unreadable:
                return defaults_leaving_the_file_alone(kCannotBeRead);
        }
    } catch (...) {
        return defaults_leaving_the_file_alone(kCannotBeRead);
    }
    // No usable file: the defaults with the keys of keys.txt, written at once.
    forget_all_unopened();
    try {
        Config cfg = default_config();
        cfg["keys"] = read_keys_txt();
        save_config(cfg);
        return cfg;
    } catch (...) {
        return default_config();
    }
}

void save_config(const Config& cfg) noexcept {
    if (g_leave_file_alone) return;
    try {
        std::optional<std::string> text = _file_text(cfg);
        if (!text) return;
        if (write_file(config_path(), *text)) ++g_saves;
    } catch (...) {
    }
}

std::uint64_t config_saves() noexcept { return g_saves; }

}  // namespace kelvane
