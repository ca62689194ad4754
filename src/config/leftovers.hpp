#pragma once

// What a killed run may leave in the folder of the state files: the temporary files of saves it
// did not finish.

#include <chrono>
#include <filesystem>

namespace plomix::config {

// Leftovers are removed at start once they are this old (no save takes that long).
inline constexpr std::chrono::seconds STALE_FILE_AGE{3600};

// Removes the temporary files of interrupted saves (".tmp" and six letters or digits, this
// user's plain files) from `folder`, once they are older than `age`.
void remove_stale_temporary_files(const std::filesystem::path& folder,
                                  std::chrono::seconds age = STALE_FILE_AGE);

}  // namespace plomix::config
