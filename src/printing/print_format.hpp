#pragma once

// The format of a print order as the local API's JSON writes it.

#include <optional>
#include <string_view>

namespace plomix::printing {

enum class PrintFormat {
  Pdf,  // "pdf": a PDF document, rendered for the printer
  Raw,  // "raw": printer data passed on untouched
};

// "pdf" or "raw", exactly and in lower case; any other text is no format.
[[nodiscard]] constexpr std::optional<PrintFormat> parse_print_format(std::string_view text) {
  if (text == "pdf")
    return PrintFormat::Pdf;
  if (text == "raw")
    return PrintFormat::Raw;
  return std::nullopt;
}

[[nodiscard]] constexpr std::string_view print_format_text(PrintFormat format) {
  return format == PrintFormat::Pdf ? "pdf" : "raw";
}

}  // namespace plomix::printing
