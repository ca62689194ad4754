#include "support/headless_program.hpp"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "auth/session.hpp"

namespace plomix::testing {

using namespace std::chrono_literals;

namespace {

std::optional<std::string> read_if_present(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

HeadlessWithOwnKeyring::HeadlessWithOwnKeyring(const std::filesystem::path& config_file,
                                               const std::filesystem::path& keyring_dir,
                                               const std::vector<StoredSecret>& secrets,
                                               EnvChanges env)
    : keyring_dir_(keyring_dir) {
  env["PLOMIX_TRAY_CONFIG_PATH"] = config_file.string();
  env["XDG_CONFIG_HOME"] = (config_file.parent_path() / "xdg").string();
  env["OWN_KEYRING_DIR"] = keyring_dir.string();
  env["OWN_KEYRING_SERVICE"] = std::string(auth::CREDENTIAL_SERVICE);
  env["OWN_KEYRING_USER"] = secrets.empty() ? std::string("none") : secrets[0].first;
  if (!secrets.empty())
    env["OWN_KEYRING_SECRET"] = secrets[0].second;
  if (secrets.size() > 1) {
    env["OWN_KEYRING_USER2"] = secrets[1].first;
    env["OWN_KEYRING_SECRET2"] = secrets[1].second;
  }
  program_.emplace(std::string(PLOMIX_SOURCE_DIR) + "/tests/support/with_own_keyring.sh",
                   std::vector<std::string>{built_program("plomix-tray"), "--headless"}, env);
}

HeadlessWithOwnKeyring::~HeadlessWithOwnKeyring() {
  stop(SIGTERM);
}

std::optional<std::chrono::steady_clock::time_point> HeadlessWithOwnKeyring::wait_for_start() {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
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
  if (lookup.exit_status != 0)
    return std::nullopt;
  return lookup.out;
}

void HeadlessWithOwnKeyring::stop(int signal) {
  if (!program_)
    return;
  if (pid_ == 0)
    wait_for_start();
  if (pid_ > 0)
    ::kill(pid_, signal);
  if (!program_->wait(20s) && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    program_->wait(20s);
  }
  program_.reset();
}

}  // namespace plomix::testing
