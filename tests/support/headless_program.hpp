#pragma once

// HeadlessProgram: plomix-tray --headless on a configuration of the test's own, waited for until
// its local port accepts connections.
//
// HeadlessWithOwnKeyring: plomix-tray --headless on a configuration of the test's own, inside
// tests/support/with_own_keyring.sh, so that its real credential entries (under the program's
// own service name) live in a Secret Service of this run alone. Stopped with SIGTERM when
// dropped, so that its private bus and keyring end with it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "support/fake_service.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace plomix::testing {

// `config` saved as `config_file` and plomix-tray --headless started on it, behind `launcher`
// when one is given (a program and its arguments, e.g. prlimit, that runs the rest).
class HeadlessProgram : public RunningProgram {
 public:
  explicit HeadlessProgram(const std::filesystem::path& config_file, const Config& config,
                           const std::vector<std::string>& launcher = {}, EnvChanges env = {});

  // True once the program accepts connections on its local port; false when it ended first or
  // `limit` passed.
  [[nodiscard]] bool wait_until_listening(
      std::chrono::milliseconds limit = std::chrono::seconds(20));
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The headers of a request from a page of the service: Host of the local port, its Origin.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> service_page_headers() const;

 private:
  std::uint16_t port_;
};

// One credential-store entry under the program's service name: user name and secret.
using StoredSecret = std::pair<std::string, std::string>;

class HeadlessWithOwnKeyring {
 public:
  // `config_file` must exist; `keyring_dir` is the private keyring's folder (a fresh one for
  // every start). At most two secrets. The program runs in `working_folder` when one is given (a
  // relative `config_file` names a file there), else in the test's own.
  HeadlessWithOwnKeyring(const std::filesystem::path& config_file,
                         const std::filesystem::path& keyring_dir,
                         const std::vector<StoredSecret>& secrets, EnvChanges env,
                         const std::filesystem::path& working_folder = {});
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

// Puts `leaf` (its certificate, the intermediate of `pki` and its key) into the signing helper's
// store of the program that HeadlessWithOwnKeyring starts on `keyring_dir`: the keyring's wrapper
// gives the program its XDG_DATA_HOME below that folder.
void put_in_certificate_store(const std::filesystem::path& keyring_dir,
                              const std::string& file_name, const TestPki& pki, const Leaf& leaf);

// A configuration with nothing changed but a free local port.
[[nodiscard]] Config on_free_port();

// A configuration on a free local port that signs in at the service's own auth base.
[[nodiscard]] Config signed_in_config();

// A test of the program signed in to the fake service through a session in its own keyring.
// Skipped outside scripts/test-env, whose private D-Bus session the keyring's wrapper needs.
class SignedInProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A fixture's own set-up, run by SetUp once the test is known to run.
  virtual void set_up_signed_in() {}

  // The stored session of `access` and `refresh`, the access token valid for `access_for` seconds
  // from the start of the test, the refresh token for a day.
  [[nodiscard]] std::string stored_session(const std::string& access = "tok",
                                           const std::string& refresh = "ref",
                                           std::uint64_t access_for = 3600) const;

  FakeService service_;
  TempDir dir_;
  std::uint64_t now_ = 0;  // the start of the test, in seconds since the epoch
};

}  // namespace plomix::testing
