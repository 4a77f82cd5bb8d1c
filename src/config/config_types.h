// The configuration record type shared by the config module and its users.
#pragma once

#include <nlohmann/json.hpp>

namespace kelvane {

// The configuration record, a provider record and a model entry are all
// plain, order-preserving JSON values read and written by member name, so
// members the program does not know survive a load and a save in place.
// Texts are UTF-8.
using Config = nlohmann::ordered_json;

}  // namespace kelvane
