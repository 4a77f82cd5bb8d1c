// The configuration file config.json.
//
// Everything here runs on the user-interface thread. Nothing here throws
// or reports a failure.
#pragma once

#include "config/config_types.h"
#include "config/keys_file.h"
#include "config/providers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The revision of the preset provider table (PRESET_PROVIDERS).
inline constexpr int PRESET_REV = 8;

// config.json in data_dir() (and so creates the data folder).
std::string config_path();

// The default record. Constant: every use must take a deep copy
// (`Config cfg = DEFAULT_CONFIG;`). DEFAULT_CONFIG is an inline reference
// initialised before any later global of a translation unit that includes
// this header; default_config() is safe at any time.
const Config& default_config();
inline const Config& DEFAULT_CONFIG = default_config();

// Reads config.json, migrating older files. Always gives an object with every
// member of the defaults and a "keys" object holding all five key slots, each
// a text (a key slot holding a value that is no text, e.g. a number, is ""
// in memory). Never throws. Writes the file after a first start, an unusable
// file or a migration.
//
// A file that exists but cannot be read (still held by another program after
// the waits of a save, no permission, a folder or FIFO in its place): the
// defaults with the keys of keys.txt in memory, one line in the debug log,
// and no save_config of this run writes anything.
//
// Unusable, and so replaced by the defaults with the keys of keys.txt: a file
// that is larger than 16 MiB; not valid UTF-8 (a leading
// UTF-8 byte-order mark is accepted); not JSON; nested deeper than 256
// levels; top level no object; "keys" (after null, false, 0, "" and [] became
// {}) no object; "providers" a non-empty object, true or a number other than
// 0; during a migration, a carried "keys" that is no object. An unusable file
// (not a folder) is first copied to config.json.bad beside it (replacing an
// older copy, mode 0600 on POSIX), and a line says so in the debug log.
Config load_config();

// Writes the whole record to config.json (UTF-8
// without BOM, CR LF, two-space indent, non-ASCII unescaped), every non-empty
// text in "keys" sealed with platform::protect_secret. Replaces the file in
// one step (temporary file, flush, rename; mode 0600 on POSIX). Any failure
// (a sealing that fails, a folder that cannot be written, ...) leaves the old
// file as it was and is swallowed; cfg is never changed. Texts that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes. Does nothing
// in a run whose config.json could not be read (see load_config).
void save_config(const Config& cfg) noexcept;

// How many times save_config has replaced config.json in this run: whether
// the file may hold what the record held at some earlier moment.
std::uint64_t config_saves() noexcept;

// True when "providers" is a non-empty array whose first element is an object
// with a member "type". False when "providers" is missing, null, false, 0, an
// empty text/array/object, a non-empty text, or its first element is no
// object or has no "type".
// Throws std::invalid_argument when "providers" is a non-empty object, true or
// a number other than 0 (no first element to look at): load_config then
// treats the file as unusable.
bool _is_legacy(const Config& cfg);

// The two halves of a load and a save without the files, for fuzzing.
// _record_from_file_bytes: what load_config makes of the bytes of an
// existing config.json; std::nullopt (or an exception) when it is unusable.
// `migrated` says that load_config writes the record back at once.
std::optional<Config> _record_from_file_bytes(std::string_view bytes, bool& migrated);
// _file_text: the text save_config writes; std::nullopt when a key cannot
// be sealed.
std::optional<std::string> _file_text(const Config& cfg);

}  // namespace kelvane
