#pragma once

// Replacing a file as a whole: the new bytes go to a temporary file beside the target, which is
// then renamed over it, so a reader sees either the old file or the new one and a failure leaves
// the old file untouched.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace plomix::platform {

// The step at which a replacement failed, for callers that word each failure their own way.
enum class ReplaceStep {
  CreateTemp,   // the temporary file could not be made
  Write,        // writing it (or closing it) failed
  Flush,        // flushing it to the disk failed
  Rename,       // it could not be moved over the target
  FlushFolder,  // the target was replaced, but flushing the folder to the disk failed
};

// Whether `name` is that of a temporary file of replace_file_atomically (".tmp" and six letters
// or digits).
[[nodiscard]] bool is_temporary_file_name(std::string_view name);

// The folder a file lies in: its parent, or the current folder for a bare file name.
[[nodiscard]] std::filesystem::path folder_of(const std::filesystem::path& file);

// Writes `bytes` to a new file ".tmp" + six random letters and digits in the target's folder and
// renames it over `target`. With `flush_to_disk` the file is flushed before the rename and the
// folder after it, so the replacement survives a power cut. On failure the temporary file is
// removed and the error is the system's message; a failed rename reads
// "failed to persist temporary file: {message}". A caller that takes `failed_step` learns where
// it failed and words the failure itself: the error is then the system's message alone.
[[nodiscard]] Status replace_file_atomically(const std::filesystem::path& target,
                                             std::string_view bytes, bool flush_to_disk,
                                             ReplaceStep* failed_step = nullptr);

}  // namespace plomix::platform
