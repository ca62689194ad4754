#pragma once

// Printing on the printers installed for the user. Both operations wait for the print system and
// run only on the runtime's blocking pool; nothing here is locked or cached, so several prints
// may run at once.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "printing/print_format.hpp"
#include "util/result.hpp"

namespace plomix::printing {

// The printers' full names in the print system's order, without sorting or removing duplicates,
// or "printer enumeration failed: {}".
[[nodiscard]] Result<std::vector<std::string>> list_printers();

// Prints `data` `copies` times on the printer of exactly this name: raw data as one job per copy
// passed on untouched, a PDF through a temporary file "plomix-tray-XXXXXX.pdf" in the system's
// temporary folder, one job per copy, the file removed again however the call ends. The first
// copy that fails ends the call; the copies before it stay printed. Copies 0 runs every check
// (and for a PDF writes and removes the file) without making a job. The caller has checked the
// data and the copy count.
[[nodiscard]] Status print(const std::string& printer, bool raw, std::span<const std::uint8_t> data,
                           std::uint16_t copies);

// Removes the temporary print files ("plomix-tray-XXXXXX.pdf") of this user that a killed run
// left in the system's temporary folder, once they are older than `age` (no print runs that
// long).
void remove_stale_print_files(std::chrono::seconds age = std::chrono::hours(1));

}  // namespace plomix::printing
