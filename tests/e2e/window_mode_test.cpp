// plomix-tray in window mode on a desktop of its own: the tray item, the settings window, the
// print-permission prompt driven by real input events, and what happens when the desktop's parts
// go away.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "local_server/local_server.hpp"
#include "support/program.hpp"
#include "support/raw_http.hpp"
#include "support/recording_printer.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"
#include "support/test_desktop.hpp"
#include "support/wait_until.hpp"
#include "util/base64.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kMainTitle = "^Plomix\\.tray$";
const std::string kPromptTitle = "^Разрешение печати";
const std::string kShop = "https://shop.example";

class WindowMode : public ::testing::Test {
 protected:
  void SetUp() override { write_config(port); }

  void write_config(std::uint16_t local_port) {
    Config config;
    config.local_port = local_port;
    ASSERT_TRUE(config.save_to(dir / "config.json"));
  }

  testing::EnvChanges env() const {
    testing::EnvChanges changes = desktop.env();
    changes["PLOMIX_TRAY_CONFIG_PATH"] = (dir / "config.json").string();
    return changes;
  }

  std::unique_ptr<testing::RunningProgram> start() {
    return std::make_unique<testing::RunningProgram>(testing::built_program("plomix-tray"),
                                                     std::vector<std::string>{}, env());
  }

  // The program's tray item, once the tray knows it.
  std::string item(testing::RunningProgram& program, int count = 1) {
    auto name = desktop.wait_for_item(20s, count);
    EXPECT_TRUE(name) << program.err_so_far();
    return name.value_or("");
  }

  testing::ProgramResult activate(const std::string& item_name) {
    return desktop.call(item_name, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate",
                        {"0", "0"});
  }

  // Chooses the tray menu's item `id` (1 "Открыть настройки", 2 "Выход") as the tray does.
  testing::ProgramResult choose(const std::string& item_name, int id) {
    return desktop.call(item_name, "/MenuBar", "com.canonical.dbusmenu.Event",
                        {std::to_string(id), "'clicked'", "<''>", "0"});
  }

  void wait_for_local_api() const {
    for (auto until = Clock::now() + 20s;
         testing::connection_refused(port) && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
  }

  // Sends a print order from `origin` on `connection`; its answer comes later.
  void ask_to_print(testing::RawConnection& connection, const std::string& printer,
                    const std::string& origin = kShop) const {
    const std::string body = R"({"printer":")" + printer + R"(","format":"raw","data_base64":")" +
                             util::base64_encode("^XA^FDlabel^FS^XZ") + R"(","copies":1})";
    connection.send(testing::make_request("POST", "/v1/print",
                                          {{"Host", "127.0.0.1:" + std::to_string(port)},
                                           {"Origin", origin},
                                           {"Content-Type", "application/json"}},
                                          body));
  }

  // The same, reading the answer in the background: it comes once the prompt is answered.
  std::future<std::optional<testing::RawResponse>> ask_to_print_and_read(
      testing::RawConnection& connection, const std::string& printer,
      const std::string& origin = kShop) const {
    ask_to_print(connection, printer, origin);
    return std::async(std::launch::async, [&connection] { return connection.read_response(60s); });
  }

  bool wait_until_gone(const std::string& pattern, std::chrono::milliseconds limit) const {
    for (auto until = Clock::now() + limit;
         !desktop.visible_windows(pattern).empty() && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    return desktop.visible_windows(pattern).empty();
  }

  // How many times standard error holds `text` once it holds it `count` times (or the time passed).
  static std::size_t wait_for_lines(testing::RunningProgram& program, const std::string& text,
                                    std::size_t count, std::chrono::milliseconds limit) {
    auto seen = [&] {
      const std::string err = program.err_so_far();
      std::size_t found = 0;
      for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
        ++found;
      return found;
    };
    (void)testing::wait_until([&] { return seen() >= count; }, limit);
    return seen();
  }

  int health_status() const {
    auto answer = testing::round_trip(
        port, testing::make_request("GET", "/v1/health",
                                    {{"Host", "127.0.0.1:" + std::to_string(port)}}));
    return answer ? answer->status : 0;
  }

  // Destroys the X window `id` as a desktop tool can, from a client of its own.
  void destroy_from_outside(const std::string& id) const {
    EXPECT_EQ(desktop.run("/usr/bin/xdotool", {"windowclose", id}).exit_status, 0);
  }

  // Closes the prompt `id` as the window manager does (Alt+F4 on the focused window) and gives
  // the waiting site's answer; nothing when none came.
  std::optional<testing::RawResponse> close_with_the_window_manager(
      const std::string& id, std::future<std::optional<testing::RawResponse>>& answer) const {
    (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", id});
    (void)desktop.run("/usr/bin/xdotool", {"key", "alt+F4"});
    if (answer.wait_for(20s) != std::future_status::ready)
      return std::nullopt;
    return answer.get();
  }

  bool main_window_hidden() const { return desktop.visible_windows(kMainTitle).empty(); }

  // Closes the settings window `id` with Alt+F4 as the window manager does; true once it is
  // hidden. Keys that reach the window before the window manager has given it the focus go to
  // the window itself and close nothing: they are pressed again.
  bool close_main_window(const std::string& id) const {
    for (int attempt = 0; attempt < 5; ++attempt) {
      (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", id});
      (void)desktop.run("/usr/bin/xdotool", {"key", "--window", id, "alt+F4"});
      if (testing::wait_until([&] { return main_window_hidden(); }, 2s))
        return true;
    }
    return testing::wait_until([&] { return main_window_hidden(); }, 20s);
  }

  static void expect_exit(testing::RunningProgram& program, int status) {
    auto ended = program.wait(20s);
    ASSERT_TRUE(ended) << "still running: " << program.err_so_far();
    EXPECT_EQ(ended->signal, 0);
    EXPECT_EQ(ended->exit_status, status) << ended->err;
  }

  testing::TempDir dir;
  std::uint16_t port = testing::free_port();
  testing::TestDesktop desktop;
};

TEST_F(WindowMode, StartsHiddenWithTheItemOpensOnActivateAndQuitsFromTheMenu) {
  auto program = start();
  const std::string name = item(*program);

  // The item as the tray sees it: the tooltip, a 64 x 64 picture and the two-item menu.
  auto tooltip = desktop.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                              {"org.kde.StatusNotifierItem", "ToolTip"});
  EXPECT_NE(tooltip.out.find("'Plomix.tray v0.0.5'"), std::string::npos) << tooltip.out;
  auto pixmap = desktop.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                             {"org.kde.StatusNotifierItem", "IconPixmap"});
  EXPECT_EQ(pixmap.out.rfind("(<[(64, 64, [byte ", 0), 0U) << pixmap.out.substr(0, 80);
  auto layout =
      desktop.call(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  const auto open_at = layout.out.find("'Открыть настройки'");
  const auto exit_at = layout.out.find("'Выход'");
  EXPECT_NE(open_at, std::string::npos) << layout.out;
  EXPECT_NE(exit_at, std::string::npos) << layout.out;
  EXPECT_LT(open_at, exit_at);

  EXPECT_TRUE(desktop.visible_windows(kMainTitle).empty());
  EXPECT_EQ(activate(name).exit_status, 0);
  EXPECT_TRUE(desktop.wait_for_window(kMainTitle, 10s)) << program->err_so_far();

  // Choosing "Выход" right after opening, while the jobs the opening started may still run.
  EXPECT_EQ(choose(name, 2).exit_status, 0);
  expect_exit(*program, 0);
}

TEST_F(WindowMode, ClosingHidesAndTheMenuOpensAgain) {
  auto program = start();
  const std::string name = item(*program);
  EXPECT_EQ(choose(name, 1).exit_status, 0);
  auto window = desktop.wait_for_window(kMainTitle, 10s);
  ASSERT_TRUE(window);
  EXPECT_TRUE(close_main_window(*window));
  EXPECT_FALSE(program->wait(300ms).has_value());  // closing only hid it

  EXPECT_EQ(choose(name, 1).exit_status, 0);
  EXPECT_TRUE(desktop.wait_for_window(kMainTitle, 10s));
  program->send_signal(SIGTERM);  // a stop signal ends the loop as "Выход" does
  expect_exit(*program, 0);
}

TEST_F(WindowMode, ABusyPortOpensTheWindowOnceByItself) {
  testing::TestRuntime runtime;
  local_server::Listener held = testing::bind_free_port(runtime.handle());
  write_config(held.port());
  auto program = start();
  (void)item(*program);
  EXPECT_TRUE(program->wait_for_err("Локальный API: Порт " + std::to_string(held.port()), 20s));
  auto window = desktop.wait_for_window(kMainTitle, 10s);
  ASSERT_TRUE(window) << program->err_so_far();

  // The same error stays: closing the window hides it for good. Watched over several of the
  // logic's ticks (one each 250 ms), it is never shown again.
  ASSERT_TRUE(close_main_window(*window)) << program->err_so_far();
  EXPECT_FALSE(testing::wait_until([&] { return !main_window_hidden(); }, 1500ms))
      << program->err_so_far();
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

TEST_F(WindowMode, AWaitingSiteIsAskedAboutAndAnApprovalPrints) {
  testing::RecordingPrinter printer = testing::RecordingPrinter::take();
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  testing::RawConnection connection(port);
  auto answer = ask_to_print_and_read(connection, printer.name());

  // How soon it comes is measured in bench/; here only that it comes.
  auto prompt = desktop.wait_for_window(kPromptTitle, 30s);
  ASSERT_TRUE(prompt) << program->err_so_far();
  EXPECT_TRUE(desktop.visible_windows(kMainTitle).empty());  // the settings window stays hidden
  if (const char* shots = std::getenv("PLOMIX_TEST_SCREENSHOTS"))
    desktop.screenshot(std::string(shots) + "/prompt-under-test.png");

  // "Разрешить и запомнить", the primary button at the prompt's lower left. A click that reaches
  // the window before the window manager has given it the focus is clicked again.
  (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", *prompt});
  for (int attempt = 0; attempt < 5 && answer.wait_for(0s) != std::future_status::ready;
       ++attempt) {
    (void)desktop.run("/usr/bin/xdotool", {"mousemove", "--window", *prompt, "100", "190"});
    (void)desktop.run("/usr/bin/xdotool", {"click", "1"});
    (void)answer.wait_for(2s);
  }
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  std::optional<testing::RawResponse> response = answer.get();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200) << response->body;
  EXPECT_EQ(response->body, R"({"accepted":true})");
  EXPECT_EQ(printer.wait_for_jobs(1).size(), 1U);
  EXPECT_NE(testing::read_file(dir / "print-origins.json").find(kShop), std::string::npos);
  EXPECT_TRUE(wait_until_gone(kPromptTitle, 5s));
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

TEST_F(WindowMode, ClosingThePromptRefusesTheSiteAtOnce) {
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  testing::RawConnection connection(port);
  auto answer = ask_to_print_and_read(connection, "nowhere");
  auto prompt = desktop.wait_for_window(kPromptTitle, 10s);
  ASSERT_TRUE(prompt) << program->err_so_far();

  const std::optional<testing::RawResponse> response =
      close_with_the_window_manager(*prompt, answer);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 403);
  EXPECT_EQ(response->body, R"({"error":"origin was not approved"})");
  EXPECT_TRUE(wait_until_gone(kPromptTitle, 5s));
  EXPECT_FALSE(std::filesystem::exists(dir / "print-origins.json"));  // nothing remembered

  // The next site is asked about in its turn: the earlier close does not answer it too.
  testing::RawConnection next(port);
  auto next_answer = ask_to_print_and_read(next, "nowhere", "https://other.example");
  EXPECT_TRUE(desktop.wait_for_window(kPromptTitle, 10s));
  EXPECT_EQ(next_answer.wait_for(1500ms), std::future_status::timeout);
  EXPECT_FALSE(desktop.visible_windows(kPromptTitle).empty());
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

TEST_F(WindowMode, APromptWhoseSiteGaveUpClosesByItself) {
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  {
    testing::RawConnection connection(port);
    ask_to_print(connection, "nowhere");
    ASSERT_TRUE(desktop.wait_for_window(kPromptTitle, 10s)) << program->err_so_far();
  }  // the browser went away
  EXPECT_TRUE(wait_until_gone(kPromptTitle, 5s));
  EXPECT_TRUE(desktop.visible_windows(kMainTitle).empty());
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

TEST_F(WindowMode, TheItemRegistersAgainWithATrayThatComesBack) {
  auto program = start();
  (void)item(*program);
  desktop.stop_tray();
  std::this_thread::sleep_for(300ms);
  desktop.start_tray();
  const std::string again = item(*program, 2);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(activate(again).exit_status, 0);
  EXPECT_TRUE(desktop.wait_for_window(kMainTitle, 10s));
  EXPECT_EQ(choose(again, 2).exit_status, 0);
  expect_exit(*program, 0);
}

// Another client destroys the settings window: the X error goes into the journal, the program goes
// on serving, and the next opening shows a window made anew. Twice, because the second time the
// error comes after the toolkit has made a window again (and with it set error handlers of its
// own for a while).
TEST_F(WindowMode, ASettingsWindowDestroyedByAnotherProgramIsMadeAgain) {
  auto program = start();
  const std::string name = item(*program);
  wait_for_local_api();
  const std::string gone = "Настройки: Окно настроек уничтожено другой программой";
  std::optional<std::string> window;
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const testing::ProgramResult activated = activate(name);
    EXPECT_EQ(activated.exit_status, 0) << activated.err;
    window = desktop.wait_for_window(kMainTitle, 20s);
    ASSERT_TRUE(window) << program->err_so_far();
    destroy_from_outside(*window);
    EXPECT_EQ(wait_for_lines(*program, gone, round, 20s), round) << program->err_so_far();
    EXPECT_FALSE(program->wait(0ms).has_value()) << program->err_so_far();
    EXPECT_EQ(health_status(), 200);
  }
  EXPECT_NE(program->err_so_far().find("Настройки: Ошибка X11: BadWindow"), std::string::npos)
      << program->err_so_far();

  EXPECT_EQ(activate(name).exit_status, 0);
  auto again = desktop.wait_for_window(kMainTitle, 20s);
  ASSERT_TRUE(again) << program->err_so_far();
  EXPECT_NE(*again, *window);
  std::filesystem::create_directories(std::string(PLOMIX_BINARY_DIR) + "/screenshots");
  desktop.screenshot(std::string(PLOMIX_BINARY_DIR) + "/screenshots/window-made-again.png");
  EXPECT_EQ(choose(name, 2).exit_status, 0);
  expect_exit(*program, 0);
}

// The same for the prompt: while the site still waits, it is asked again in a prompt made anew,
// and that prompt answers for the site.
TEST_F(WindowMode, APromptDestroyedByAnotherProgramIsMadeAgainForTheWaitingSite) {
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  testing::RawConnection connection(port);
  auto answer = ask_to_print_and_read(connection, "nowhere");
  auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
  ASSERT_TRUE(prompt) << program->err_so_far();

  destroy_from_outside(*prompt);
  EXPECT_EQ(wait_for_lines(*program, "Настройки: Окно разрешения печати уничтожено", 1, 20s), 1U)
      << program->err_so_far();
  std::optional<std::string> again;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        again = desktop.wait_for_window(kPromptTitle, 0ms);
        return again && *again != *prompt;
      },
      20s))
      << program->err_so_far();
  ASSERT_TRUE(again);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);  // the site still waits
  EXPECT_EQ(health_status(), 200);

  const std::optional<testing::RawResponse> response =
      close_with_the_window_manager(*again, answer);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 403);
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

TEST_F(WindowMode, ALostDisplayEndsTheProcessWithAnErrorLine) {
  auto program = start();
  (void)item(*program);
  desktop.stop_display();
  auto ended = program->wait(20s);
  ASSERT_TRUE(ended) << "still running";
  EXPECT_EQ(ended->signal, 0);
  EXPECT_EQ(ended->exit_status, 1);
  EXPECT_NE(ended->err.find("Error: \"Соединение с дисплеем X11 потеряно\"\n"), std::string::npos)
      << ended->err;
}

TEST(WindowModeStart, ADesktopWithoutATrayIsAStartError) {
  testing::TempDir dir;
  Config config;
  config.local_port = testing::free_port();
  ASSERT_TRUE(config.save_to(dir / "config.json"));
  testing::TestDesktop desktop({.tray = false});
  testing::EnvChanges env = desktop.env();
  env["PLOMIX_TRAY_CONFIG_PATH"] = (dir / "config.json").string();
  auto result = testing::run_program(testing::built_program("plomix-tray"), {}, env, 30s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(
      result.err.find("Error: \"Не удалось создать значок в трее: на сеансовой шине D-Bus нет "
                      "службы org.kde.StatusNotifierWatcher"),
      std::string::npos)
      << result.err;
}

TEST(WindowModeStart, NoDisplayIsAStartError) {
  testing::TempDir dir;
  Config config;
  config.local_port = testing::free_port();
  ASSERT_TRUE(config.save_to(dir / "config.json"));
  auto result = testing::run_program(
      testing::built_program("plomix-tray"), {},
      {{"PLOMIX_TRAY_CONFIG_PATH", (dir / "config.json").string()}, {"DISPLAY", std::nullopt}},
      30s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("Error: \"Не удалось открыть окно настроек: "), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace plomix
