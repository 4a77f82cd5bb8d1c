// The one type of JSON value in the program.
#pragma once

#include <nlohmann/json.hpp>

namespace kelvane {

// Any JSON value the program makes or reads: request messages and bodies,
// replies, and the configuration's records (config/config_types.h).
// Order-preserving, so members are written in the order they were set and a
// record's members stay in place.
using Json = nlohmann::ordered_json;

}  // namespace kelvane
