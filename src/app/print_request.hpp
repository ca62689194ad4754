#pragma once

// The print order that a web page sends to POST /v1/print, and the Base64 payload in it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app_error.hpp"
#include "printing/print_format.hpp"

namespace plomix {
namespace json {
class Reader;
}

namespace app {

// Decoded print data may be at most this long (16 MiB).
inline constexpr std::size_t MAX_PRINT_BYTES = std::size_t{16} * 1024 * 1024;
inline constexpr std::uint16_t MAX_COPIES = 50;

// Read strictly: all four members are required, others are ignored, a member given twice makes
// the body invalid.
struct PrintRequest {
  std::string printer;  // as installed, not trimmed
  printing::PrintFormat format = printing::PrintFormat::Pdf;
  std::string data_base64;
  std::uint16_t copies = 0;  // the handler accepts 1 to 50
};

void read_json(json::Reader& reader, PrintRequest& out);

// The bytes of `text` (standard Base64 with canonical padding, once every space, tab, line feed,
// form feed and carriage return is dropped), or 400 "invalid base64 data".
[[nodiscard]] AppResult<std::string> decode_print_data(std::string_view text);

}  // namespace app
}  // namespace plomix
