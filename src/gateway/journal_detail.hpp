#pragma once

// The remote print journal's file text, apart from the file: what loading reads from the text
// and what saving writes. Not for use outside src/gateway/journal.cpp, its tests and the fuzz
// targets.

#include <map>
#include <string>
#include <string_view>

#include "gateway/journal.hpp"
#include "util/result.hpp"

namespace plomix::gateway::detail {

// The entries of a journal file's text, with the checks of loading: at most MAX_JOURNAL_BYTES,
// the file's form, at most MAX_JOURNAL_ENTRIES.
[[nodiscard]] Result<std::map<std::string, Pending>> read_journal_text(std::string_view text);

// The file's text for the entries (what Journal::to_file_text gives).
[[nodiscard]] std::string journal_text(const std::map<std::string, Pending>& pending);

}  // namespace plomix::gateway::detail
