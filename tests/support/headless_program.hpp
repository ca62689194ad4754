#pragma once

// HeadlessWithOwnKeyring: plomix-tray --headless run as a user would, inside
// tests/support/with_own_keyring.sh (a private session bus and keyring that end with it), with its
// configuration in a private folder and a stored session. Stopped with SIGTERM when dropped.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "support/program.hpp"

namespace plomix::testing {

class HeadlessWithOwnKeyring {
 public:
  // `config` is written to DIR/settings/config.json; the keyring lives in DIR/keyring, and the
  // program's XDG_DATA_HOME is data_home().
  HeadlessWithOwnKeyring(const std::filesystem::path& dir, const Config& config,
                         const std::string& stored_session, EnvChanges env);
  ~HeadlessWithOwnKeyring();
  HeadlessWithOwnKeyring(const HeadlessWithOwnKeyring&) = delete;
  HeadlessWithOwnKeyring& operator=(const HeadlessWithOwnKeyring&) = delete;

  // The data folder the program sees (the wrapper sets it): the signing helper's store is below.
  [[nodiscard]] static std::filesystem::path data_home(const std::filesystem::path& dir);

  // The moment plomix-tray itself was started (the keyring comes up before it).
  std::optional<std::chrono::steady_clock::time_point> wait_for_start();

  RunningProgram& program() { return *program_; }

  // The program's stored session as another process on its private bus reads it.
  [[nodiscard]] std::optional<std::string> stored() const;

  // Waits until the stored session satisfies `wanted` (true), or 10 s passed (false).
  template <class Predicate>
  bool wait_for_stored(Predicate wanted) const;

  // Ends plomix-tray and waits for the wrapper, which ends its bus and keyring with it.
  void stop();

 private:
  std::filesystem::path dir_;
  std::optional<RunningProgram> program_;
  int pid_ = 0;
};

void sleep_briefly();

template <class Predicate>
bool HeadlessWithOwnKeyring::wait_for_stored(Predicate wanted) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!wanted(stored())) {
    if (std::chrono::steady_clock::now() > give_up)
      return false;
    sleep_briefly();
  }
  return true;
}

}  // namespace plomix::testing
