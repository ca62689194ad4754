#pragma once

// A private desktop for one test: an X display (Xvfb) with a window manager (openbox), a D-Bus
// session bus of its own without service activation, a stand-in tray
// (tests/fakes/status_notifier_watcher.py) and, when asked for, a Secret Service (a keyring
// daemon unlocked with a test password). Tests that run at the same time never see each other's
// windows, pointer, tray items or credentials.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace plomix::testing {

// What a desktop has besides its display and bus.
struct DesktopParts {
  bool tray = true;
  bool window_manager = true;
  bool keyring = false;
};

class TestDesktop {
 public:
  // Starts the display, the bus and the parts asked for.
  explicit TestDesktop(DesktopParts parts = {});
  ~TestDesktop();
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  // DISPLAY and DBUS_SESSION_BUS_ADDRESS of this desktop, for a program started on it.
  [[nodiscard]] EnvChanges env() const;

  // The bus name of the `count`-th item registered with the tray since it started, once it is.
  [[nodiscard]] std::optional<std::string> wait_for_item(
      std::chrono::milliseconds limit = std::chrono::seconds(20), int count = 1);

  void start_tray();
  void start_keyring();
  void stop_tray();
  // Ends the X server (a display that goes away).
  void stop_display();
  // Sends `signal` to the window manager (SIGSTOP: a window manager slow to map and close
  // windows, until SIGCONT).
  void signal_window_manager(int signal);

  // Runs a tool of this desktop to its end (with its DISPLAY and bus).
  ProgramResult run(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // `gdbus call` on this desktop's bus.
  ProgramResult call(const std::string& destination, const std::string& path,
                     const std::string& method, const std::vector<std::string>& arguments) const;
  // The X windows now mapped whose title matches `pattern` (xdotool's regular expression).
  [[nodiscard]] std::vector<std::string> visible_windows(const std::string& pattern) const;
  // Waits until a window matching `pattern` is mapped; its id.
  [[nodiscard]] std::optional<std::string> wait_for_window(const std::string& pattern,
                                                           std::chrono::milliseconds limit) const;
  // Saves the whole screen as a PNG file.
  void screenshot(const std::string& file) const;

 private:
  TempDir dir_;
  std::string display_;
  std::string bus_;
  std::unique_ptr<RunningProgram> xvfb_;
  std::unique_ptr<RunningProgram> dbus_;
  std::unique_ptr<RunningProgram> window_manager_;
  std::unique_ptr<RunningProgram> keyring_;
  std::unique_ptr<RunningProgram> tray_;
  int tray_starts_ = 0;
  int items_before_ = 0;  // items the tray's earlier runs registered
};

}  // namespace plomix::testing
