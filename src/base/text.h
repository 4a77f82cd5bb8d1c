// Unicode helpers shared by the whole program. Texts are UTF-8 in
// std::string; wherever the program counts or cuts characters, a character
// is one Unicode code point, never a UTF-16 unit or a byte.
//
// Invalid UTF-8: the functions that walk a text (to_code_points,
// count_code_points, cut_code_points, trim_unicode) take every byte that
// does not begin a complete, shortest-form UTF-8 sequence of a code point
// <= U+10FFFF that is no surrogate as ONE unit of its own, U+FFFD; the
// walk goes on at the next byte. So they never fail and never split a valid
// sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane {

// Unicode white space: U+0009-U+000D, U+001C-U+001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_unicode_space(char32_t c);

// Strict UTF-8: no overlong forms, no surrogates (U+D800-U+DFFF), nothing
// above U+10FFFF, no truncated sequences.
bool is_valid_utf8(std::string_view utf8);

// The code points of a UTF-8 text (an invalid byte gives U+FFFD, see above).
std::u32string to_code_points(std::string_view utf8);

// UTF-8 of code points; a surrogate or a value above U+10FFFF is written as
// U+FFFD.
std::string to_utf8(std::u32string_view code_points);

// Number of code points (an invalid byte counts as one).
std::size_t count_code_points(std::string_view utf8);

// The first n code points, never splitting one; the whole text when it has
// no more than n. The bytes are returned as they stand (an invalid byte is
// one unit and is kept as it is).
std::string cut_code_points(std::string_view utf8, std::size_t n);

// The text without Unicode white space (is_unicode_space) at either end.
// Bytes in between are returned unchanged.
std::string trim_unicode(std::string_view utf8);

// The same for a text already in code points: the part of it between its
// leading and trailing white space.
std::u32string_view trim_code_points(std::u32string_view code_points);

}  // namespace kelvane
