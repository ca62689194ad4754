#pragma once

// The submission journal's file text, apart from the file: what loading reads from the text and
// what saving writes. Not for use outside src/documents/submission_journal.cpp, its tests and the
// fuzz targets.

#include <string>
#include <string_view>

#include "documents/submission_journal.hpp"
#include "util/result.hpp"

namespace plomix::documents::detail {

// The keys of a journal file's text: a JSON array of strings (each key once however often it
// stands there).
[[nodiscard]] Result<SubmissionJournal::Keys> read_journal_text(std::string_view text);

// The file's text for the keys (what SubmissionJournal::to_file_text gives).
[[nodiscard]] std::string journal_text(const SubmissionJournal::Keys& keys);

}  // namespace plomix::documents::detail
