/*
 * Starts a private X server, session bus and optional parts as child programs, reading each one's
 * standard error to learn its display number, bus address or readiness. Every tool and part
 * started later gets env(), so it lands on this display and bus. The tray's registrations are
 * counted across restarts: stop_tray adds its run's count to items_before_, which wait_for_item
 * starts from. The destructor ends the parts before the bus and display they depend on.
 */
#include "support/test_desktop.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace plomix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `found` until it yields a value or `limit` passes.
template <class F>
auto poll(std::chrono::milliseconds limit, F found) -> decltype(found()) {
  // found is called at least once, even with a zero limit; on timeout its last, empty, result is
  // returned.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto value = found();
    if (value || Clock::now() >= deadline)
      return value;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool all_digits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// @DIR@ is replaced with this desktop's folder, where the bus creates its socket.
constexpr const char* BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

TestDesktop::TestDesktop(DesktopParts parts) {
  // Xvfb picks a free display and writes its number on standard error.
  xvfb_ = std::make_unique<RunningProgram>(
      "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "2", "-screen", "0", "1280x900x24",
                                                "-nolisten", "tcp"});
  // With -displayfd the number comes as a line of digits only, e.g. "99", which gives display
  // ":99".
  auto number = poll(10s, [&]() -> std::optional<std::string> {
    for (const std::string& line : lines_of(xvfb_->err_so_far()))
      if (all_digits(line))
        return line;
    return std::nullopt;
  });
  if (!number)
    throw std::runtime_error("Xvfb did not start: " + xvfb_->err_so_far());
  display_ = ":" + *number;

  std::string config = BUS_CONFIG;
  // 5 is the length of "@DIR@".
  config.replace(config.find("@DIR@"), 5, dir_.path().string());
  write_file(dir_ / "bus.conf", config);
  dbus_ = std::make_unique<RunningProgram>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                               "--print-address=2"});
  // --print-address=2 writes the address on standard error; the first line starting with "unix:"
  // is taken as the address.
  auto address = poll(10s, [&]() -> std::optional<std::string> {
    for (const std::string& line : lines_of(dbus_->err_so_far()))
      if (line.rfind("unix:", 0) == 0)
        return line;
    return std::nullopt;
  });
  if (!address)
    throw std::runtime_error("dbus-daemon did not start: " + dbus_->err_so_far());
  bus_ = *address;

  // The window manager starts only after display_ and bus_ are set, since env() reads them.
  if (parts.window_manager) {
    window_manager_ = std::make_unique<RunningProgram>(
        "/usr/bin/openbox", std::vector<std::string>{"--sm-disable"}, env());
  }
  if (parts.keyring)
    start_keyring();
  if (parts.tray)
    start_tray();
}

void TestDesktop::start_keyring() {
  // Its keyring files and control socket stay in this desktop's folder; the password comes on
  // standard input, and the daemon stays in the foreground so that it ends with this desktop.
  std::filesystem::create_directories(dir_ / "keyring" / "data");
  std::filesystem::create_directories(dir_ / "keyring" / "run");
  // Replacing the mode leaves the runtime folder to its owner only (0700).
  std::filesystem::permissions(dir_ / "keyring" / "run", std::filesystem::perms::owner_all);
  EnvChanges daemon_env = env();
  daemon_env["XDG_DATA_HOME"] = (dir_ / "keyring" / "data").string();
  daemon_env["XDG_RUNTIME_DIR"] = (dir_ / "keyring" / "run").string();
  // exec replaces the shell, so the started process is the daemon itself and the password line
  // from the here-document reaches it.
  keyring_ = std::make_unique<RunningProgram>(
      "/bin/sh",
      std::vector<std::string>{"-c",
                               "exec /usr/bin/gnome-keyring-daemon --foreground --unlock "
                               "--components=secrets <<EOF\nplomix-test\nEOF"},
      daemon_env);
  // Ready once it owns the Secret Service's name on the bus.
  auto owned = poll(20s, [&]() -> std::optional<bool> {
    ProgramResult asked =
        run("/usr/bin/gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus",
                               "--object-path", "/org/freedesktop/DBus", "--method",
                               "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"});
    // gdbus prints a tuple such as "(true,)"; a failed call or "(false,)" keeps polling.
    if (asked.out.find("true") == std::string::npos)
      return std::nullopt;
    return true;
  });
  if (!owned)
    throw std::runtime_error("the keyring daemon did not start: " + keyring_->err_so_far());
}

TestDesktop::~TestDesktop() {
  // Reverse order of starting: clients of the bus and display end first, then the bus, then Xvfb;
  // dir_ is removed after this body.
  tray_.reset();
  keyring_.reset();
  window_manager_.reset();
  dbus_.reset();
  xvfb_.reset();
}

EnvChanges TestDesktop::env() const {
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"LP_NUM_THREADS", "1"}};
}

void TestDesktop::start_tray() {
  // A running tray is kept, so tray_starts_ counts only real starts.
  if (tray_)
    return;
  tray_ = std::make_unique<RunningProgram>(
      "/usr/bin/python3",
      std::vector<std::string>{std::string(PLOMIX_SOURCE_DIR) +
                               "/tests/fakes/status_notifier_watcher.py"},
      env());
  ++tray_starts_;
  if (!tray_->wait_for_err("watching", 10s))
    throw std::runtime_error("the stand-in tray did not start: " + tray_->err_so_far());
}

void TestDesktop::stop_tray() {
  if (!tray_)
    return;
  // Counted before the process goes, since its output goes with it.
  for (const std::string& line : lines_of(tray_->err_so_far()))
    items_before_ += line.rfind("registered ", 0) == 0 ? 1 : 0;
  tray_->send_signal(SIGTERM);
  (void)tray_->wait(5s);
  tray_.reset();
}

void TestDesktop::stop_display() {
  window_manager_.reset();
  // xvfb_ is signalled but kept, so the destructor still resets it.
  xvfb_->send_signal(SIGTERM);
  (void)xvfb_->wait(5s);
}

void TestDesktop::signal_window_manager(int signal) {
  if (window_manager_)
    window_manager_->send_signal(signal);
}

std::optional<std::string> TestDesktop::wait_for_item(std::chrono::milliseconds limit, int count) {
  return poll(limit, [&]() -> std::optional<std::string> {
    if (!tray_)
      return std::nullopt;
    // count runs over all of the tray's runs: after one run registered 1 item and was stopped,
    // count 2 matches the first "registered" line of the new run.
    int seen = items_before_;
    // Only whole lines: the tray may be half-way through writing the last one.
    std::string written = tray_->err_so_far();
    // With no newline at all, rfind gives npos, npos + 1 wraps to 0 and the whole text is dropped.
    written.erase(written.rfind('\n') + 1);
    for (const std::string& line : lines_of(written)) {
      if (line.rfind("registered ", 0) != 0)
        continue;
      if (++seen == count) {
        std::istringstream words(line);
        std::string word;
        std::string name;
        // A line "registered NAME ..." yields NAME as the second word.
        words >> word >> name;
        return name;
      }
    }
    return std::nullopt;
  });
}

ProgramResult TestDesktop::run(const std::string& program,
                               const std::vector<std::string>& arguments,
                               std::chrono::milliseconds limit) const {
  return run_program(program, arguments, env(), limit);
}

ProgramResult TestDesktop::call(const std::string& destination, const std::string& path,
                                const std::string& method,
                                const std::vector<std::string>& arguments) const {
  // "--" ends gdbus's own options, so arguments starting with '-' pass to the method.
  std::vector<std::string> all{"call", "--session", "--dest", destination, "--object-path",
                               path,   "--method",  method,   "--"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run("/usr/bin/gdbus", all);
}

std::vector<std::string> TestDesktop::visible_windows(const std::string& pattern) const {
  ProgramResult found = run("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", pattern});
  // xdotool prints one window id per line; no match leaves the output empty and the list empty.
  return lines_of(found.out);
}

std::optional<std::string> TestDesktop::wait_for_window(const std::string& pattern,
                                                        std::chrono::milliseconds limit) const {
  return poll(limit, [&]() -> std::optional<std::string> {
    std::vector<std::string> windows = visible_windows(pattern);
    if (windows.empty())
      return std::nullopt;
    return windows.front();
  });
}

// The tool's result is ignored, so a failed capture raises no error.
void TestDesktop::screenshot(const std::string& file) const {
  (void)run("/usr/bin/import", {"-window", "root", file});
}

}  // namespace plomix::testing
