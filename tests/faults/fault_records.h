// The two records that the save-under-kill test writes in turn. Large, so
// that a kill often lands in the middle of writing one.
#pragma once

#include "config/config_types.h"

namespace kelvane::test {

// 'A' or 'B': the defaults with two keys and a last answer of a few MiB,
// all telling the record apart.
Config fault_record(char which);

}  // namespace kelvane::test
