/*
 * Deletes the temporary files left by interrupted saves, handing the platform's temporary-name
 * test to its stale-file sweep.
 */
#include "config/leftovers.hpp"

#include "platform/atomic_file.hpp"
#include "platform/file_ops.hpp"

namespace plomix::config {

void remove_stale_temporary_files(const std::filesystem::path& folder, std::chrono::seconds age) {
  platform::remove_stale_files(folder, platform::is_temporary_file_name, age);
}

}  // namespace plomix::config
