#include "support/headless_program.hpp"

#include <signal.h>

#include <fstream>
#include <thread>

#include "auth/session.hpp"
#include "support/temp_dir.hpp"

namespace plomix::testing {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> read_if_present(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

HeadlessWithOwnKeyring::HeadlessWithOwnKeyring(const std::filesystem::path& dir,
                                               const Config& config,
                                               const std::string& stored_session, EnvChanges env)
    : dir_(dir) {
  write_file(dir / "settings" / "config.json", config.to_file_text());
  env["PLOMIX_TRAY_CONFIG_PATH"] = (dir / "settings" / "config.json").string();
  env["XDG_CONFIG_HOME"] = (dir / "xdg").string();
  env["OWN_KEYRING_DIR"] = (dir / "keyring").string();
  env["OWN_KEYRING_SERVICE"] = std::string(auth::CREDENTIAL_SERVICE);
  env["OWN_KEYRING_USER"] = "jwt-session";
  env["OWN_KEYRING_SECRET"] = stored_session;
  program_.emplace(std::string(PLOMIX_SOURCE_DIR) + "/tests/support/with_own_keyring.sh",
                   std::vector<std::string>{built_program("plomix-tray"), "--headless"}, env);
}

HeadlessWithOwnKeyring::~HeadlessWithOwnKeyring() {
  stop();
}

std::filesystem::path HeadlessWithOwnKeyring::data_home(const std::filesystem::path& dir) {
  return dir / "keyring" / "data";
}

std::optional<std::chrono::steady_clock::time_point> HeadlessWithOwnKeyring::wait_for_start() {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto pid = read_if_present(dir_ / "keyring" / "pid"); pid && !pid->empty()) {
      pid_ = std::stoi(*pid);
      return std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::optional<std::string> HeadlessWithOwnKeyring::stored() const {
  auto bus = read_if_present(dir_ / "keyring" / "bus");
  if (!bus)
    return std::nullopt;
  auto lookup = run_program(
      "/usr/bin/secret-tool",
      {"lookup", "service", std::string(auth::CREDENTIAL_SERVICE), "username", "jwt-session"},
      {{"DBUS_SESSION_BUS_ADDRESS", *bus}}, 20s);
  if (lookup.exit_status != 0)
    return std::nullopt;
  return lookup.out;
}

void HeadlessWithOwnKeyring::stop() {
  if (!program_)
    return;
  if (pid_ == 0)
    wait_for_start();
  if (pid_ > 0)
    ::kill(pid_, SIGTERM);
  if (!program_->wait(20s) && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    program_->wait(20s);
  }
  program_.reset();
}

}  // namespace plomix::testing
