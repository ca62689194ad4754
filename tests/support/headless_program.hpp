#pragma once

// HeadlessWithOwnKeyring: plomix-tray --headless on a configuration of the test's own, inside
// tests/support/with_own_keyring.sh, so that its real credential entries (under the program's
// own service name) live in a Secret Service of this run alone. Stopped with SIGTERM when
// dropped, so that its private bus and keyring end with it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/program.hpp"

namespace plomix::testing {

// One credential-store entry under the program's service name: user name and secret.
using StoredSecret = std::pair<std::string, std::string>;

class HeadlessWithOwnKeyring {
 public:
  // `config_file` must exist; `keyring_dir` is the private keyring's folder (a fresh one for
  // every start). At most two secrets.
  HeadlessWithOwnKeyring(const std::filesystem::path& config_file,
                         const std::filesystem::path& keyring_dir,
                         const std::vector<StoredSecret>& secrets, EnvChanges env);
  ~HeadlessWithOwnKeyring();
  HeadlessWithOwnKeyring(const HeadlessWithOwnKeyring&) = delete;
  HeadlessWithOwnKeyring& operator=(const HeadlessWithOwnKeyring&) = delete;

  // The moment plomix-tray itself was started (the keyring comes up before it).
  std::optional<std::chrono::steady_clock::time_point> wait_for_start();
  RunningProgram& program() { return *program_; }
  [[nodiscard]] int pid() const { return pid_; }

  // The secret of `user` as another process on the program's private bus reads it.
  [[nodiscard]] std::optional<std::string> stored(const std::string& user) const;

  // Ends plomix-tray with `signal` and waits for the wrapper, which ends its bus and keyring.
  void stop(int signal);

 private:
  std::filesystem::path keyring_dir_;
  std::optional<RunningProgram> program_;
  int pid_ = 0;
};

}  // namespace plomix::testing
