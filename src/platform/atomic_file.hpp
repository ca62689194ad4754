#pragma once

// Replacing a file as a whole: the new bytes go to a temporary file beside the target, which is
// then renamed over it, so a reader sees either the old file or the new one and a failure leaves
// the old file untouched.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace plomix::platform {

// Writes `bytes` to a new file ".tmp" + six random letters and digits in the target's folder and
// renames it over `target`. With `flush_to_disk` the file is flushed before the rename and the
// folder after it, so the replacement survives a power cut. On failure the temporary file is
// removed and the error is the system's message; a failed rename reads
// "failed to persist temporary file: {message}".
[[nodiscard]] Status replace_file_atomically(const std::filesystem::path& target,
                                             std::string_view bytes, bool flush_to_disk);

}  // namespace plomix::platform
