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

}  // namespace plomix::util
