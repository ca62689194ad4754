/*
 * Finds the running program's file by reading the /proc/self/exe link, returning the system's
 * message on failure.
 */
#include "platform/executable.hpp"

#include <filesystem>
#include <system_error>

namespace plomix::platform {

Result<std::string> executable_path() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return fail(error.message());
  return executable.string();
}

}  // namespace plomix::platform
