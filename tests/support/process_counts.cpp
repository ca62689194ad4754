/*
 * Reads a process's resident memory from /proc/PID/status and counts the entries of its fd and
 * task folders. If either folder can't be listed, or there is no VmRSS line, the result is
 * nullopt.
 */
#include "support/process_counts.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace plomix::testing {
namespace {

int entries_of(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // -1 marks a folder that could not be opened.
  if (error)
    return -1;
  return static_cast<int>(std::distance(it, std::filesystem::directory_iterator()));
}

}  // namespace

std::optional<ProcessCounts> process_counts(int pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  ProcessCounts counts;
  std::ifstream status(proc / "status");
  std::string line;
  bool resident = false;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // VmRSS is in kB: "VmRSS:   5120 kB" gives stoll 5120 (leading blanks skipped, " kB"
      // ignored), so 5242880 bytes.
      counts.resident_bytes = std::stoll(line.substr(6)) * 1024;
      resident = true;
    }
  }
  counts.descriptors = entries_of(proc / "fd");
  counts.threads = entries_of(proc / "task");
  if (!resident || counts.descriptors < 0 || counts.threads < 0)
    return std::nullopt;
  return counts;
}

}  // namespace plomix::testing
