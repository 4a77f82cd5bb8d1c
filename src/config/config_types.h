// The JSON value types shared by the config module and its users.
#pragma once

#include <nlohmann/json.hpp>

namespace kelvane {

// Any JSON value the program makes or reads: request messages and bodies,
// replies, and the records below. Order-preserving, so members are written
// in the order they were set and a record's members stay in place.
using Json = nlohmann::ordered_json;

// The configuration record, a provider record and a model entry are all
// plain JSON values read and written by member name, so members the
// program does not know survive a load and a save in place. Texts are
// UTF-8. (See config/members.h for reading their members.)
using Config = Json;

}  // namespace kelvane
