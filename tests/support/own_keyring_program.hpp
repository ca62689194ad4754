#pragma once

// plomix-tray --headless as a user runs it, inside tests/support/with_own_keyring.sh: its
// configuration in a private folder, the service reached through the fake's proxy, and its
// credential entries in a Secret Service of its own (so that no other test sees them). Stopped
// with SIGTERM when dropped, so that its private bus and keyring end with it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "support/program.hpp"

namespace plomix::testing {

class HeadlessWithOwnKeyring {
 public:
  // A credential entry stored before the program starts, under the program's service name.
  struct Secret {
    std::string user;
    std::string value;
  };

  // `stored_session` goes under "jwt-session"; `config` gets a free local port when it has the
  // default one.
  HeadlessWithOwnKeyring(const std::filesystem::path& dir, const std::string& stored_session,
                         EnvChanges env, Config config = default_config(),
                         std::vector<Secret> more_secrets = {});
  ~HeadlessWithOwnKeyring() { stop(); }
  HeadlessWithOwnKeyring(const HeadlessWithOwnKeyring&) = delete;
  HeadlessWithOwnKeyring& operator=(const HeadlessWithOwnKeyring&) = delete;

  // The service's default auth base and a free local port.
  static Config default_config();

  // The moment plomix-tray itself was started (the keyring comes up before it).
  std::optional<std::chrono::steady_clock::time_point> wait_for_start();

  RunningProgram& program() { return *program_; }
  [[nodiscard]] std::uint16_t local_port() const { return port_; }

  // The program's stored session as another process on its private bus reads it.
  [[nodiscard]] std::optional<std::string> stored() const;

  // Waits until the stored session satisfies `wanted` (true), or 10 s passed (false).
  template <class Predicate>
  bool wait_for_stored(Predicate wanted) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!wanted(stored())) {
      if (std::chrono::steady_clock::now() > give_up)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Ends plomix-tray and waits for the wrapper, which ends its bus and keyring with it.
  void stop();

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<RunningProgram> program_;
  int pid_ = 0;
};

}  // namespace plomix::testing
