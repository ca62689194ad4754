/*
 * Starts plomix-tray in headless mode for tests in one of two ways. The first writes the
 * configuration, names it through PLOMIX_TRAY_CONFIG_PATH and runs the program, behind a launcher
 * when one is given. The second runs it inside with_own_keyring.sh, handing over secrets through
 * OWN_KEYRING_* variables; the wrapper leaves a "pid" file and a "bus" file in the keyring folder,
 * which wait_for_start, stored and stop read. SignedInProgramTest skips itself without a private
 * credential store and records the start time that stored sessions count from.
 */
#include "support/headless_program.hpp"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "auth/session.hpp"
#include "support/raw_http.hpp"
#include "support/secret_tool.hpp"
#include "support/wait_until.hpp"
#include "util/json.hpp"

namespace plomix::testing {

using namespace std::chrono_literals;

namespace {

// An unopenable file gives nullopt; an existing empty file gives an empty string, which
// wait_for_start treats as not yet written.
std::optional<std::string> read_if_present(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command line is the launcher's, then plomix-tray --headless: its program ...
std::string first_program(const std::vector<std::string>& launcher) {
  return launcher.empty() ? built_program("plomix-tray") : launcher.front();
}

// ... and the arguments that follow it.
std::vector<std::string> arguments_after_first(const std::vector<std::string>& launcher) {
  // Example: launcher {"prlimit", "--as=1G"} gives the arguments {"--as=1G", <plomix-tray path>,
  // "--headless"} after prlimit; an empty launcher gives plomix-tray with just "--headless".
  std::vector<std::string> arguments;
  if (!launcher.empty()) {
    arguments.assign(launcher.begin() + 1, launcher.end());
    arguments.push_back(built_program("plomix-tray"));
  }
  arguments.emplace_back("--headless");
  return arguments;
}

// Saves `config` as `config_file` (the program reads it as it starts) and names it to the
// program.
EnvChanges with_config(EnvChanges env, const std::filesystem::path& config_file,
                       const Config& config) {
  write_file(config_file, config.to_file_text());
  env["PLOMIX_TRAY_CONFIG_PATH"] = config_file.string();
  return env;
}

}  // namespace

// with_config runs while the base's arguments are evaluated, so the configuration is on disk
// before RunningProgram starts the process.
HeadlessProgram::HeadlessProgram(const std::filesystem::path& config_file, const Config& config,
                                 const std::vector<std::string>& launcher, EnvChanges env)
    : RunningProgram(first_program(launcher), arguments_after_first(launcher),
                     with_config(std::move(env), config_file, config)),
      port_(config.local_port) {}

// The final check tells the two ways out of the wait apart: a listening port gives true, and an
// ended program whose port still refuses gives false.
bool HeadlessProgram::wait_until_listening(std::chrono::milliseconds limit) {
  // An ended program is reaped by wait() and never starts to listen.
  return wait_until([&] { return !connection_refused(port_) || wait(0ms).has_value(); }, limit) &&
         !connection_refused(port_);
}

std::vector<std::pair<std::string, std::string>> HeadlessProgram::service_page_headers() const {
  return {{"Host", "127.0.0.1:" + std::to_string(port_)},
          {"Origin", config::default_service_origin()}};
}

HeadlessWithOwnKeyring::HeadlessWithOwnKeyring(const std::filesystem::path& config_file,
                                               const std::filesystem::path& keyring_dir,
                                               const std::vector<StoredSecret>& secrets,
                                               EnvChanges env,
                                               const std::filesystem::path& working_folder)
    : keyring_dir_(keyring_dir) {
  env["PLOMIX_TRAY_CONFIG_PATH"] = config_file.string();
  // The xdg folder sits beside the configuration as seen from working_folder; an absolute
  // config_file replaces working_folder in the join.
  env["XDG_CONFIG_HOME"] = ((working_folder / config_file).parent_path() / "xdg").string();
  env["OWN_KEYRING_DIR"] = keyring_dir.string();
  env["OWN_KEYRING_SERVICE"] = std::string(auth::CREDENTIAL_SERVICE);
  // Without secrets the wrapper still gets the user "none" but no secret; secrets past the second
  // are not passed.
  env["OWN_KEYRING_USER"] = secrets.empty() ? std::string("none") : secrets[0].first;
  if (!secrets.empty())
    env["OWN_KEYRING_SECRET"] = secrets[0].second;
  if (secrets.size() > 1) {
    env["OWN_KEYRING_USER2"] = secrets[1].first;
    env["OWN_KEYRING_SECRET2"] = secrets[1].second;
  }
  std::vector<std::string> command{built_program("plomix-tray"), "--headless"};
  if (!working_folder.empty())
    command.insert(command.begin(), {"/usr/bin/env", "-C", working_folder.string()});
  program_.emplace(std::string(PLOMIX_SOURCE_DIR) + "/tests/support/with_own_keyring.sh", command,
                   env);
}

HeadlessWithOwnKeyring::~HeadlessWithOwnKeyring() {
  stop(SIGTERM);
}

std::optional<std::chrono::steady_clock::time_point> HeadlessWithOwnKeyring::wait_for_start() {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    // The file is polled every 5 ms for up to 20 s; pid_ stays 0 when it never appears.
    if (auto pid = read_if_present(keyring_dir_ / "pid"); pid && !pid->empty()) {
      pid_ = std::stoi(*pid);
      return std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::optional<std::string> HeadlessWithOwnKeyring::stored(const std::string& user) const {
  auto bus = read_if_present(keyring_dir_ / "bus");
  if (!bus)
    return std::nullopt;
  auto lookup =
      run_program("/usr/bin/secret-tool",
                  {"lookup", "service", std::string(auth::CREDENTIAL_SERVICE), "username", user},
                  {{"DBUS_SESSION_BUS_ADDRESS", *bus}}, 20s);
  // A nonzero exit of secret-tool gives nullopt; otherwise its output is returned exactly as
  // printed.
  if (lookup.exit_status != 0)
    return std::nullopt;
  return lookup.out;
}

void HeadlessWithOwnKeyring::stop(int signal) {
  if (!program_)
    return;
  // Waiting for the pid first lets the signal reach plomix-tray itself rather than only the
  // wrapper.
  if (pid_ == 0)
    wait_for_start();
  if (pid_ > 0)
    ::kill(pid_, signal);
  // When the wrapper has not ended within 20 s, plomix-tray is killed outright and the wrapper is
  // waited for once more.
  if (!program_->wait(20s) && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    program_->wait(20s);
  }
  program_.reset();
}

void put_in_certificate_store(const std::filesystem::path& keyring_dir,
                              const std::string& file_name, const TestPki& pki, const Leaf& leaf) {
  // The store file holds the leaf certificate, then the intermediate, then the key, as one PEM
  // text.
  write_file(store_folder_in(keyring_dir / "data") / file_name,
             leaf.certificate_pem + pki.intermediate_pem() + leaf.key_pem);
}

void SignedInProgramTest::SetUp() {
  if (!private_credential_store())
    GTEST_SKIP() << "needs scripts/test-env";
  auto now = auth::now_seconds();
  ASSERT_TRUE(now.ok());
  now_ = *now;
  set_up_signed_in();
}

std::string SignedInProgramTest::stored_session(const std::string& access,
                                                const std::string& refresh,
                                                std::uint64_t access_for) const {
  // Example: with now_ 1000 and access_for 3600, the access token expires at 4600 and the refresh
  // token at 87400.
  return json::to_string(auth::JwtSession{access, refresh, now_ + access_for, now_ + 86400});
}

Config on_free_port() {
  Config config;
  config.local_port = free_port();
  return config;
}

Config signed_in_config() {
  Config config = on_free_port();
  config.auth_base = config::default_service_origin() + "/auth/jwt/";
  return config;
}

}  // namespace plomix::testing
