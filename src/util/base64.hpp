#pragma once

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), strict on decoding: the
// padding must be there and canonical, no white space or other symbol is allowed, and unused bits
// of the last symbol must be zero, so every byte string has exactly one accepted text.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace plomix::util {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The decoded bytes, or one of "Invalid symbol {byte}, offset {i}.", "Invalid input length.",
// "Invalid padding" and "Invalid last symbol {byte}, offset {i}.".
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

// Decodes `text` over its own bytes, for payloads too large to hold twice: true and the decoded
// bytes in `text`, or false when the text is not accepted by base64_decode (its content is then
// of no use).
[[nodiscard]] bool base64_decode_in_place(std::string& text);

// As base64_decode_in_place after dropping every byte of `text` for which `ignored` is true
// (white space, say). The groups of four symbols before the first byte that is no symbol are
// decoded in the same pass that looks for it, so a text without such bytes is read once.
[[nodiscard]] bool base64_decode_in_place_ignoring(std::string& text, bool (*ignored)(char));

}  // namespace plomix::util
