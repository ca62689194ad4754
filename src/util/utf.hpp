#pragma once

// UTF-8 checks and conversions, Unicode white space and control characters. Invalid input is
// reported with the decoder's own words ("invalid utf-8 sequence of 1 bytes from index 3"), so a
// message names where the bad sequence begins.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace plomix::util {

// One step of UTF-8 decoding at some position.
struct Utf8Step {
  enum class Kind { Ok, Invalid, Incomplete };
  Kind kind = Kind::Ok;
  char32_t code_point = 0;
  // Ok: the length of the character. Invalid: the length of the bad sequence (1 to 3 bytes, the
  // maximal prefix of a character). Incomplete: the bytes left, which begin a character that
  // the text ends in the middle of.
  std::size_t length = 0;
};

// Decodes the character that starts at `pos` (which must be inside `text`). Overlong forms,
// surrogates and code points above U+10FFFF are invalid.
[[nodiscard]] Utf8Step decode_utf8(std::string_view text, std::size_t pos);

// The length of the valid UTF-8 character at `pos`, or 0 when none starts there.
[[nodiscard]] std::size_t utf8_char_length(std::string_view text, std::size_t pos);

// The first `count` characters (not bytes) of `text`; a byte that begins no valid character
// counts as one.
[[nodiscard]] std::string_view first_characters(std::string_view text, std::size_t count);

[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Nothing when `text` is valid UTF-8; else "invalid utf-8 sequence of {n} bytes from index {i}"
// or "incomplete utf-8 byte sequence from index {i}".
[[nodiscard]] Status check_utf8(std::string_view text);
// The text with each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends `code_point` (a Unicode scalar value) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// UTF-8 text to UTF-16 little-endian bytes; fails on invalid UTF-8 with check_utf8's text.
[[nodiscard]] Result<std::string> utf8_to_utf16le(std::string_view text);
// UTF-16 little-endian bytes to UTF-8 text; an odd byte count or an unpaired surrogate fails.
[[nodiscard]] Result<std::string> utf16le_to_utf8(std::string_view bytes);

// Unicode White_Space: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool is_white_space(char32_t code_point);
// `text` without White_Space characters at either end (bytes that are not valid UTF-8 stay).
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);
// A control character: code points 0 to 31 and 127 to 159.
[[nodiscard]] bool is_control(char32_t code_point);
// Whether a character of `text` is a control character (bytes that are not valid UTF-8 are none).
[[nodiscard]] bool has_control_character(std::string_view text);

// `text` between double quotes as a debug rendering shows it: the quote, the backslash and control
// characters escaped with a backslash (\n, \t, \0, \u{1b}), every other character unchanged.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace plomix::util
