// Provider catalogue, key slots and lookups.
#pragma once

#include "config/config_types.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane {

// The five key slots: the line order of keys.txt and the member order of a
// fresh "keys" object.
inline constexpr std::array<std::string_view, 5> KEY_SLOTS = {"zhipu", "deepseek", "doubao",
                                                               "dashscope", "kimi"};

// The order in which providers stand in for one another (direct strategy).
inline constexpr std::array<std::string_view, 5> FALLBACK_ORDER = {"zhipu", "qwen", "deepseek",
                                                                    "doubao", "kimi"};

// The preset provider table (a JSON array of five Provider records). Built
// once, never changed; every use that may change it must take a copy.
const Config& preset_providers();
// The same table as a constant. An inline reference, so it is
// initialised before any later global of a translation unit that includes
// this header; preset_providers() is safe at any time.
inline const Config& PRESET_PROVIDERS = preset_providers();

// The provider of cfg["providers"] whose "id" is pid, else the first provider
// of the list: a reference INTO cfg, not a copy. A provider without a text
// "id" never matches.
// Throws std::runtime_error (readable Chinese text) when "providers" is
// missing, not an array or empty, or when the provider to give is not a JSON
// object (only a hand-edited file can cause either).
const Config& get_provider(const Config& cfg, std::string_view pid);
Config& get_provider(Config& cfg, std::string_view pid);
// A reference into a temporary would dangle.
const Config& get_provider(Config&& cfg, std::string_view pid) = delete;

// The id of the model chosen for `provider`: the stored choice
// cfg["selected_models"][provider id] when a model of the provider's list has
// that id, else the id of the first model. "" when the provider has no
// models (missing, null or not an array), or when the model to give has no
// text "id". Never throws.
std::string selected_model(const Config& cfg, const Config& provider);

// The active provider (get_provider of "active_provider"; a missing member
// counts as "", a non-text one matches no provider, so either gives the first
// provider of the list) and its chosen model. The provider is a reference into cfg. Throws as
// get_provider does.
std::pair<const Config&, std::string> get_active(const Config& cfg);
std::pair<const Config&, std::string> get_active(Config&& cfg) = delete;

}  // namespace kelvane
