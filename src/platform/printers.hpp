#pragma once

// The printers installed for the current user and the jobs sent to them. Every function here
// waits for the print system and so runs only on the runtime's blocking pool. Failures are the
// print system's own text, preceded by the step that failed where there is more than one.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace plomix::platform {

// How the print system treats a job's document.
enum class DocumentFormat {
  Raw,  // printer data handed to the device untouched
  Pdf,  // a PDF document that the print system renders for the printer
};

// The printers' full names in the print system's own order (an instance or a printer of another
// server keeps its qualified name), read anew on every call. Blocking.
[[nodiscard]] Result<std::vector<std::string>> list_printers_blocking();

// Whether the print system finds a printer by this full name. The print system's own lookup
// decides (CUPS ignores letter case and takes any instance of a queue); callers that need the
// exact name compare it with the list. Blocking.
[[nodiscard]] bool printer_exists_blocking(const std::string& printer);

// Sends one job whose document is `data` to the printer found by this full name. Blocking.
[[nodiscard]] Status print_data_blocking(const std::string& printer,
                                         std::span<const std::uint8_t> data, DocumentFormat format,
                                         std::string_view title);

// Sends one job whose document is the file at `path` to the printer found by this full name.
// Blocking.
[[nodiscard]] Status print_file_blocking(const std::string& printer,
                                         const std::filesystem::path& path, DocumentFormat format,
                                         std::string_view title);

}  // namespace plomix::platform
