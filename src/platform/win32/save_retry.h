// When a save that failed is tried again: Windows' answer to replacing a
// file, read without the file system, so that the rule is known case by
// case.
#pragma once

namespace platform {

// True when a replacement of a file that failed with `error` (a Win32
// error code) may succeed a moment later: the file is held by another
// program (a scanner, an indexer, a backup tool), also when that shows as
// a denied access on a file that is neither read-only nor a folder.
// `target_attributes` are the file's (INVALID_FILE_ATTRIBUTES when they
// cannot be read).
bool replacement_may_succeed_later(unsigned long error, unsigned long target_attributes);

}  // namespace platform
