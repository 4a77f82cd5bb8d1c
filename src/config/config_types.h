// The type of the configuration's records, shared by the config module
// and its users.
#pragma once

#include "base/json.h"

namespace kelvane {

// The configuration record, a provider record and a model entry are all
// plain JSON values read and written by member name, so members the
// program does not know survive a load and a save in place. Texts are
// UTF-8. (See config/members.h for reading their members.)
using Config = Json;

}  // namespace kelvane
