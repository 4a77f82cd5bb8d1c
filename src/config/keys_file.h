// The key file keys.txt beside the executable: the user's own plain file,
// read on a first start, never written.
#pragma once

#include "config/config_types.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Full path of "keys.txt" in the program folder (app_dir()).
std::string keys_txt_path();

// The five keys of the key file: a JSON object with exactly the members of
// KEY_SLOTS, in that order, each a text ("" = no key). Never fails: a
// missing, unreadable or undecodable file gives five "".
//
// Decoding: UTF-16 (little or big endian) when the file starts with its
// byte-order mark, as Notepad saves "Unicode"; otherwise UTF-8 (a leading
// byte-order mark skipped); when the file is not valid UTF-8, GBK, dropping
// every byte that does not decode. A file above 16 MiB counts as unreadable.
// Line breaks: CR LF, LF, CR, VT, FF, 0x1C, 0x1D, 0x1E, U+0085, U+2028,
// U+2029; a break at the very end starts no further line.
Config read_keys_txt();

// What read_keys_txt makes of the file's bytes (without reading a file).
Config _keys_from_file_bytes(std::string_view bytes);

// The key that one line of the key file holds, or "": the line trimmed of
// Unicode white space at both ends; "" when that is empty or holds any
// non-ASCII character or a space (U+0020) (a placeholder line). Tabs and
// other control characters inside are kept.
std::string _clean_line(std::string_view line);

namespace detail {
// GBK bytes to UTF-8 in `utf8`, dropping every byte that does not decode.
// False only when no GBK codec is available.
bool decode_gbk_ignore(std::string_view bytes, std::string& utf8);
// UTF-16 bytes after a byte-order mark (FF FE little endian, FE FF big
// endian) to UTF-8 in `utf8`; false, leaving `utf8` alone, without a mark.
bool decode_utf16_with_mark(std::string_view bytes, std::string& utf8);
// The text split into lines as read_keys_txt does.
std::vector<std::string> split_lines(std::string_view utf8);
}  // namespace detail

}  // namespace kelvane
