/*
 * Process checks for tests: scripts are written and made runnable, and processes and descriptors
 * are observed through kill, waitpid and /proc.
 */
#include "support/stand_in.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "support/test_pki.hpp"

namespace plomix::testing {

std::string write_script(const std::filesystem::path& folder, const std::string& name,
                         const std::string& body) {
  std::filesystem::path file = folder / name;
  write_file(file, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file.string();
}

namespace {

// "Z" for a zombie, "" when the process does not exist.
std::string process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return "";
  // The name in parentheses may hold ')', so the last one counts; the state letter follows two
  // characters later, as in "123 (sh) Z 1".
  std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

}  // namespace

bool process_gone(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Any error other than ESRCH, such as EPERM, still means the pid exists.
    bool exists = ::kill(pid, 0) == 0 || errno != ESRCH;
    if (!exists || process_state(pid) == "Z" || process_state(pid).empty())
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool reaped_child(int pid) {
  // A zombie child is reaped and yields its pid, and a running one yields 0; both give false.
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

int read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  // Stays 0 when the file is missing or does not start with a number.
  int pid = 0;
  in >> pid;
  return pid;
}

}  // namespace plomix::testing
