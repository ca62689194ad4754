// plomix-tray in window mode on a desktop of its own: the tray item, the settings window, the
// print-permission prompt driven by real input events, and what happens when the desktop's parts
// go away.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
#include "tray/palette.hpp"
#include "tray/prompt.hpp"
#include "util/base64.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kMainTitle = "^Plomix\\.tray$";
const std::string kPromptTitle = "^Разрешение печати";
const std::string kShop = "https://shop.example";
// Where the prompt draws its two buttons, in window points.
constexpr int kAllowX = 100;
constexpr int kRefuseX = 300;
constexpr int kButtonsY = 190;
// How long a user looks at a prompt before clicking it.
constexpr std::chrono::milliseconds kReadingTime{1000};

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

  static std::size_t occurrences(const std::string& written, const std::string& text) {
    std::size_t found = 0;
    for (auto at = written.find(text); at != std::string::npos; at = written.find(text, at + 1))
      ++found;
    return found;
  }

  // How many times standard error holds `text` once it holds it `count` times (or the time passed).
  static std::size_t wait_for_lines(testing::RunningProgram& program, const std::string& text,
                                    std::size_t count, std::chrono::milliseconds limit) {
    auto seen = [&] { return occurrences(program.err_so_far(), text); };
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

  // Presses Alt+F4 on the window `id` as a user does, for the window manager to close it, until
  // `done` (true) or five tries passed. A key that reaches the desktop before the window manager
  // has given the window the keyboard closes nothing: it is pressed again.
  bool close_as_a_user(const std::string& id, const std::function<bool()>& done) const {
    for (int attempt = 0; attempt < 5; ++attempt) {
      (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", id});
      (void)desktop.run("/usr/bin/xdotool", {"key", "alt+F4"});
      if (testing::wait_until(done, 2s))
        return true;
    }
    return testing::wait_until(done, 20s);
  }

  // Closes the prompt `id` and gives the waiting site's answer; nothing when none came.
  std::optional<testing::RawResponse> close_with_the_window_manager(
      const std::string& id, std::future<std::optional<testing::RawResponse>>& answer) const {
    if (!close_as_a_user(id, [&] { return answer.wait_for(0s) == std::future_status::ready; }))
      return std::nullopt;
    return answer.get();
  }

  bool main_window_hidden() const { return desktop.visible_windows(kMainTitle).empty(); }

  // Closes the settings window `id`; true once it is hidden.
  bool close_main_window(const std::string& id) const {
    return close_as_a_user(id, [&] { return main_window_hidden(); });
  }

  // Clicks `count` times at the point (x, y) of `window`, `gap` apart (xdotool's --delay).
  void click_in(const std::string& window, int x, int y, int count = 1,
                std::chrono::milliseconds gap = 0ms) const {
    (void)desktop.run(
        "/usr/bin/xdotool",
        {"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "--repeat",
         std::to_string(count), "--delay", std::to_string(gap.count()), "1"});
  }

  // Clicks the close button of `window`'s title bar `count` times, `gap` apart. The window
  // manager's theme on this desktop draws it 10 px left of the window's right edge, halfway up
  // the title bar (the top of the frame's extents).
  void click_close_button(const std::string& window, int count,
                          std::chrono::milliseconds gap) const {
    const std::string placed = desktop.run("/usr/bin/xwininfo", {"-id", window}).out;
    const auto number_after = [&](const std::string& label) {
      const auto at = placed.find(label);
      return at == std::string::npos ? 0 : std::stoi(placed.substr(at + label.size()));
    };
    const std::string extents =
        desktop.run("/usr/bin/xprop", {"-id", window, "_NET_FRAME_EXTENTS"}).out;
    int top = 0;  // the third of left, right, top and bottom
    const auto values = extents.find('=');
    ASSERT_NE(values, std::string::npos) << extents;
    ASSERT_EQ(std::sscanf(extents.c_str() + values, "= %*d, %*d, %d", &top), 1) << extents;
    const int x = number_after("Absolute upper-left X:") + number_after("Width:") - 10;
    const int y = number_after("Absolute upper-left Y:") - top / 2;
    (void)desktop.run("/usr/bin/xdotool",
                      {"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
                       std::to_string(count), "--delay", std::to_string(gap.count()), "1"});
  }

  // Takes the pointer to a corner of the screen that no window of the program covers.
  void pointer_away() const { (void)desktop.run("/usr/bin/xdotool", {"mousemove", "1270", "890"}); }

  // Answers the prompt `window` with `click` as a user does once the prompt is on screen: a
  // moment to read it, then the click, and again while the answer has not come (a click that
  // reaches the window before the window manager gave it the pointer is lost).
  static std::optional<testing::RawResponse> answer_with(
      const std::function<void()>& click,
      std::future<std::optional<testing::RawResponse>>& answer) {
    for (int attempt = 0; attempt < 5 && answer.wait_for(0s) != std::future_status::ready;
         ++attempt) {
      std::this_thread::sleep_for(kReadingTime);
      click();
      (void)answer.wait_for(2s);
    }
    if (answer.wait_for(20s) != std::future_status::ready)
      return std::nullopt;
    return answer.get();
  }

  bool approved(const std::string& origin) const {
    const auto file = dir / "print-origins.json";
    return std::filesystem::exists(file) &&
           testing::read_file(file).find('"' + origin + '"') != std::string::npos;
  }

  // Why a prompt that was waited for never came on screen.
  static std::string unseen_prompt(std::future<std::optional<testing::RawResponse>>& answer) {
    return answer.wait_for(0s) == std::future_status::ready
               ? "the site was answered before its prompt was on screen\n"
               : "";
  }

  // `origin` is asked about, and nothing has answered it: its prompt stays on screen and its
  // order waits over several logic ticks.
  void expect_asked_and_waiting(const std::string& origin,
                                std::future<std::optional<testing::RawResponse>>& answer) const {
    EXPECT_EQ(answer.wait_for(1500ms), std::future_status::timeout) << origin << " was answered";
    EXPECT_FALSE(desktop.visible_windows(kPromptTitle).empty());
    EXPECT_FALSE(approved(origin));
  }

  // `site` is asked about and waiting; then a click of its own on "Разрешить и запомнить", after a
  // pause, approves it.
  void expect_waiting_until_allowed(const std::string& site,
                                    std::future<std::optional<testing::RawResponse>>& answer,
                                    const std::string& prompt,
                                    testing::RunningProgram& program) const {
    expect_asked_and_waiting(site, answer);
    const auto click = [&] {
      click_in(prompt, kAllowX, kButtonsY);
      pointer_away();
    };
    ASSERT_TRUE(answer_with(click, answer)) << program.err_so_far();
    EXPECT_TRUE(approved(site));
  }

  // A site whose print order waits for the prompt, on a connection of its own as a browser tab's.
  struct Site {
    Site(std::uint16_t local_port, std::string name)
        : origin(std::move(name)), connection(local_port) {}
    std::string origin;
    testing::RawConnection connection;
    std::future<std::optional<testing::RawResponse>> answer;  // unread for a site that gives up
  };
  using Sites = std::vector<std::unique_ptr<Site>>;

  // `count` sites ask to print, "https://a<round>.example" first, then "b<round>" and on: the
  // first is on screen (sites are asked about in byte order of origin) and the others wait
  // behind it. The prompt's window, given the keyboard once every order waits. The first site's
  // answer is not read when it is to give up.
  std::optional<std::string> ask_in_turn(Sites& sites, int count, int round,
                                         bool first_gives_up = false) const {
    std::optional<std::string> prompt;
    for (int i = 0; i < count; ++i) {
      const std::string letter(1, static_cast<char>('a' + i));
      auto& site = sites.emplace_back(
          std::make_unique<Site>(port, "https://" + letter + std::to_string(round) + ".example"));
      if (i == 0 && first_gives_up) {
        ask_to_print(site->connection, "nowhere", site->origin);
      } else {
        site->answer = ask_to_print_and_read(site->connection, "nowhere", site->origin);
      }
      if (i == 0) {
        prompt = desktop.wait_for_window(kPromptTitle, 20s);
        if (!prompt)
          return std::nullopt;
      }
    }
    std::this_thread::sleep_for(300ms);  // the later orders wait as well
    (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", *prompt});
    return prompt;
  }

  // `site` is asked about and waiting; then a close of its own on `prompt` refuses it.
  void expect_waiting_until_closed(Site& site, const std::string& prompt) const {
    expect_asked_and_waiting(site.origin, site.answer);
    const std::optional<testing::RawResponse> refused =
        close_with_the_window_manager(prompt, site.answer);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
  }

  // Follows the window manager's WM_STATE of `window`, which changes each time the window is
  // mapped or unmapped; ready once it has reported the state the window is in now.
  std::unique_ptr<testing::RunningProgram> watch_mapping(const std::string& window) const {
    auto spy = std::make_unique<testing::RunningProgram>(
        "/usr/bin/xprop", std::vector<std::string>{"-spy", "-id", window, "WM_STATE"},
        desktop.env());
    EXPECT_TRUE(spy->wait_for_out("window state: Normal", 10s)) << spy->out_so_far();
    return spy;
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

// Four print orders of 32 MiB each from a site that waits for the user, as many as the memory
// that bodies share can hold, for as long as the site may wait (120 s): while nobody answers
// its prompt they hold only their heads, so a print of the service's own page is answered at
// once. Once the user approves the site, each order is read and printed as it was sent.
TEST_F(WindowMode, LargeOrdersOfAWaitingSiteHoldNoPrintOfAnApprovedSite) {
  struct Case {
    std::string origin;
    bool chunked;
  };
  const Case cases[] = {{"https://sized.example", false}, {"https://chunked.example", true}};
  testing::RecordingPrinter printer = testing::RecordingPrinter::take();
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  const std::vector<std::pair<std::string, std::string>> head{
      {"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "text/plain"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    std::vector<std::string> printed_data;
    Sites sites;
    for (int i = 0; i < 4; ++i) {
      std::string data(64 * 1024, '\0');
      for (std::size_t at = 0; at < data.size(); ++at)
        data[at] = static_cast<char>(at * 7 + static_cast<std::size_t>(i) * 61 + c.chunked);
      // The order, then white space up to the body limit.
      std::string body = R"({"printer":")" + printer.name() +
                         R"(","format":"raw","data_base64":")" + util::base64_encode(data) +
                         R"(","copies":1})";
      body.resize(local_server::MAX_BODY_BYTES, ' ');
      auto headers = head;
      headers.emplace_back("Origin", c.origin);
      std::string request;
      if (c.chunked) {
        headers.emplace_back("Transfer-Encoding", "chunked");
        request = testing::make_request("POST", "/v1/print", headers);
        constexpr std::size_t kChunk = std::size_t{1} << 20;
        for (std::size_t at = 0; at < body.size(); at += kChunk)
          request += "100000\r\n" + body.substr(at, kChunk) + "\r\n";
        request += "0\r\n\r\n";
      } else {
        request = testing::make_request("POST", "/v1/print", headers, body);
      }
      auto& site = sites.emplace_back(std::make_unique<Site>(port, c.origin));
      site->connection.send_in_background(std::move(request));
      site->answer = std::async(std::launch::async, [&connection = site->connection] {
        return connection.read_response(100s);
      });
      printed_data.push_back(std::move(data));
    }
    auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
    ASSERT_TRUE(prompt) << program->err_so_far();

    testing::RawConnection service_page(port);
    ask_to_print(service_page, printer.name(), config::default_service_origin());
    auto printed = service_page.read_response(30s);
    ASSERT_TRUE(printed) << "the print was not answered within 30 s";
    EXPECT_EQ(printed->body, R"({"accepted":true})");
    EXPECT_EQ(printer.wait_for_jobs(1), std::vector<std::string>{"^XA^FDlabel^FS^XZ"});
    EXPECT_EQ(sites[0]->answer.wait_for(0s), std::future_status::timeout);

    (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", *prompt});
    auto approved_answer =
        answer_with([&] { click_in(*prompt, kAllowX, kButtonsY); }, sites[0]->answer);
    ASSERT_TRUE(approved_answer);
    EXPECT_EQ(approved_answer->body, R"({"accepted":true})");
    for (std::size_t i = 1; i < sites.size(); ++i) {
      ASSERT_EQ(sites[i]->answer.wait_for(60s), std::future_status::ready);
      auto answer = sites[i]->answer.get();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, R"({"accepted":true})");
    }
    std::vector<std::string> jobs = printer.settle();
    ASSERT_EQ(jobs.size(), 5U);
    jobs.erase(jobs.begin());  // the service's label
    std::sort(jobs.begin(), jobs.end());
    std::sort(printed_data.begin(), printed_data.end());
    EXPECT_TRUE(jobs == printed_data) << "the printed jobs differ from the data sent";
    printer.clear();
    EXPECT_TRUE(wait_until_gone(kPromptTitle, 5s));
  }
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

// The second click of a fast double click (or of an ordinary one while the program stalls)
// comes after the first one answered the site: it is not kept to answer the next site, which is
// asked about in its turn.
TEST_F(WindowMode, ADoubleClickAnswersOnlyTheSiteItWasGivenTo) {
  struct Case {
    const char* name;
    int x;
    bool allow;
    std::chrono::milliseconds gap;
    bool stalled;  // the program is stopped while the clicks come
  };
  const std::vector<Case> cases = {
      {"allow, 1 ms apart", kAllowX, true, 1ms, false},
      {"refuse, 1 ms apart", kRefuseX, false, 1ms, false},
      {"allow, 150 ms apart while the program stalls", kAllowX, true, 150ms, true},
  };
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string first_site = "https://first" + std::to_string(round) + ".example";
    const std::string second_site = "https://second" + std::to_string(round) + ".example";
    testing::RawConnection first(port);
    auto first_answer = ask_to_print_and_read(first, "nowhere", first_site);
    auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
    ASSERT_TRUE(prompt) << program->err_so_far();
    (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", *prompt});
    const std::optional<testing::RawResponse> response = answer_with(
        [&] {
          if (c.stalled)
            program->send_signal(SIGSTOP);
          click_in(*prompt, c.x, kButtonsY, 2, c.gap);
          if (c.stalled) {
            std::this_thread::sleep_for(500ms);
            program->send_signal(SIGCONT);
          }
          pointer_away();
        },
        first_answer);
    ASSERT_TRUE(response) << program->err_so_far();
    EXPECT_EQ(approved(first_site), c.allow);
    if (!c.allow) {
      EXPECT_EQ(response->status, 403);
    }
    ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));

    std::this_thread::sleep_for(1s);
    testing::RawConnection second(port);
    auto second_answer = ask_to_print_and_read(second, "nowhere", second_site);
    auto again = desktop.wait_for_window(kPromptTitle, 20s);
    ASSERT_TRUE(again) << unseen_prompt(second_answer) << program->err_so_far();
    expect_asked_and_waiting(second_site, second_answer);
    const std::optional<testing::RawResponse> refused =
        close_with_the_window_manager(*again, second_answer);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));
  }
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// Two sites wait: after the first is answered the second is shown in the same window at once,
// and a double click's second click lands on it before anybody could read it.
TEST_F(WindowMode, OneDoubleClickAnswersOnlyTheFirstOfTwoWaitingSites) {
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  int round = 0;
  for (const std::chrono::milliseconds gap : {1ms, 150ms}) {
    SCOPED_TRACE(std::to_string(gap.count()) + " ms apart");
    ++round;
    // The first in byte order is the one asked about first.
    const std::string first_site = "https://a" + std::to_string(round) + ".example";
    const std::string second_site = "https://b" + std::to_string(round) + ".example";
    testing::RawConnection first(port);
    auto first_answer = ask_to_print_and_read(first, "nowhere", first_site);
    auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
    ASSERT_TRUE(prompt) << program->err_so_far();
    testing::RawConnection second(port);
    auto second_answer = ask_to_print_and_read(second, "nowhere", second_site);
    std::this_thread::sleep_for(300ms);  // its order waits as well
    (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", *prompt});
    ASSERT_TRUE(answer_with(
        [&] {
          click_in(*prompt, kAllowX, kButtonsY, 2, gap);
          pointer_away();
        },
        first_answer))
        << program->err_so_far();
    EXPECT_TRUE(approved(first_site));

    expect_asked_and_waiting(second_site, second_answer);
    // A click of its own answers it.
    auto shown = desktop.wait_for_window(kPromptTitle, 0ms);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(answer_with([&] { click_in(*shown, kAllowX, kButtonsY); }, second_answer));
    EXPECT_TRUE(approved(second_site));
    pointer_away();
    ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));
  }
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// The next prompt comes up where the last one was, under a pointer that has not moved since it
// answered that one: a click there is a click on the prompt.
TEST_F(WindowMode, AClickWhereThePointerCameBackToIsTaken) {
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  testing::RawConnection first(port);
  auto first_answer = ask_to_print_and_read(first, "nowhere", "https://first.example");
  auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
  ASSERT_TRUE(prompt) << program->err_so_far();
  const std::string placed = desktop.run("/usr/bin/xdotool", {"getwindowgeometry", *prompt}).out;
  (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", *prompt});
  ASSERT_TRUE(answer_with([&] { click_in(*prompt, kAllowX, kButtonsY); }, first_answer));
  ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));

  testing::RawConnection second(port);
  auto second_answer = ask_to_print_and_read(second, "nowhere", "https://second.example");
  auto again = desktop.wait_for_window(kPromptTitle, 20s);
  ASSERT_TRUE(again) << program->err_so_far();
  ASSERT_EQ(desktop.run("/usr/bin/xdotool", {"getwindowgeometry", *again}).out, placed)
      << "the prompt is not where it was";
  const auto click_here = [&] { (void)desktop.run("/usr/bin/xdotool", {"click", "1"}); };
  ASSERT_TRUE(answer_with(click_here, second_answer)) << program->err_so_far();
  EXPECT_TRUE(approved("https://second.example"));
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// A button pressed on the prompt of a site that then gives up, and released on the prompt of the
// next site, is no click on it.
TEST_F(WindowMode, AButtonHeldWhileTheSiteGaveUpIsNoAnswerForTheNextSite) {
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  {
    testing::RawConnection first(port);
    ask_to_print(first, "nowhere", "https://first.example");
    auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
    ASSERT_TRUE(prompt) << program->err_so_far();
    (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", *prompt});
    std::this_thread::sleep_for(kReadingTime);
    (void)desktop.run("/usr/bin/xdotool",
                      {"mousemove", "--window", *prompt, std::to_string(kAllowX),
                       std::to_string(kButtonsY), "mousedown", "1"});
  }  // the browser went away
  ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));

  testing::RawConnection second(port);
  auto second_answer = ask_to_print_and_read(second, "nowhere", "https://second.example");
  auto again = desktop.wait_for_window(kPromptTitle, 20s);
  ASSERT_TRUE(again) << unseen_prompt(second_answer) << program->err_so_far();
  std::this_thread::sleep_for(kReadingTime);
  (void)desktop.run("/usr/bin/xdotool", {"mousemove", "--window", *again, std::to_string(kAllowX),
                                         std::to_string(kButtonsY + 1), "mouseup", "1"});
  expect_asked_and_waiting("https://second.example", second_answer);
  const std::optional<testing::RawResponse> refused =
      close_with_the_window_manager(*again, second_answer);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// Clicks that come within a double click's time of the one before answer nothing, however late
// the program reads them: the site that followed the answered one in the window is still asked
// about. A busy program is a stopped one here: from 100 ms after the first click, while a second
// click comes 130 ms after the first, for as long as the row says.
TEST_F(WindowMode, ClicksTooSoonAfterTheAnsweringOneAnswerNoSiteThatFollows) {
  struct Case {
    const char* name;
    int sites;
    int clicks;
    std::chrono::milliseconds gap;    // between two clicks
    std::chrono::milliseconds stall;  // how long the program is stopped; none when 0
  };
  const std::vector<Case> cases = {
      {"two clicks, the program stopped for 0.3 s", 2, 2, 130ms, 300ms},
      {"two clicks, the program stopped for 0.6 s", 2, 2, 130ms, 600ms},
      {"two clicks, the program stopped for 0.8 s", 2, 2, 130ms, 800ms},
      // The third comes 700 ms after the second site was first on screen, but 350 ms after the
      // second click, which came too soon itself.
      {"three clicks 350 ms apart, three sites", 3, 3, 350ms, 0ms},
  };
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sites sites;
    auto prompt = ask_in_turn(sites, c.sites, ++round);
    ASSERT_TRUE(prompt) << program->err_so_far();
    Site& first = *sites[0];
    Site& second = *sites[1];
    const auto clicks = [&] {
      if (c.stall == 0ms) {
        click_in(*prompt, kAllowX, kButtonsY, c.clicks, c.gap);
      } else {
        click_in(*prompt, kAllowX, kButtonsY);
        const Clock::time_point clicked = Clock::now();
        std::this_thread::sleep_until(clicked + 100ms);
        program->send_signal(SIGSTOP);
        std::this_thread::sleep_until(clicked + c.gap);
        (void)desktop.run("/usr/bin/xdotool", {"click", "1"});
        std::this_thread::sleep_until(clicked + 100ms + c.stall);
        program->send_signal(SIGCONT);
      }
      pointer_away();
    };
    ASSERT_TRUE(answer_with(clicks, first.answer)) << program->err_so_far();
    EXPECT_TRUE(approved(first.origin));

    expect_waiting_until_allowed(second.origin, second.answer, *prompt, *program);
    for (std::size_t i = 2; i < sites.size(); ++i)
      expect_waiting_until_closed(*sites[i], *prompt);
    ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));
  }
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// A burst of clicks on "Разрешить и запомнить" while the program is stopped, right after the site
// came on screen: more presses than the program keeps time stamps for before it reads them. Each
// came within a double click's time of the showing or of the press before, so none answers,
// however late the program reads them; a deliberate click afterwards does.
TEST_F(WindowMode, ABurstOfClicksReadAfterAStallAnswersNothing) {
  struct Case {
    const char* name;
    int clicks;
    std::chrono::milliseconds gap;
  };
  const std::vector<Case> cases = {
      {"33 clicks 1 ms apart", 33, 1ms},
      {"33 clicks 150 ms apart", 33, 150ms},
  };
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection connection(port);
    const std::string site = "https://burst" + std::to_string(++round) + ".example";
    auto answer = ask_to_print_and_read(connection, "nowhere", site);
    auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
    ASSERT_TRUE(prompt) << program->err_so_far();
    // A moment for its first frame: the site is on screen, since far less than a double click's
    // time, when the program stops.
    std::this_thread::sleep_for(300ms);
    program->send_signal(SIGSTOP);
    click_in(*prompt, kAllowX, kButtonsY, c.clicks, c.gap);
    std::this_thread::sleep_for(1500ms);
    program->send_signal(SIGCONT);
    pointer_away();

    expect_waiting_until_allowed(site, answer, *prompt, *program);
    ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));
  }
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// The window manager's close pressed twice in quick succession while two sites wait: the first
// refuses the site on screen, the second comes too soon after it to refuse the one that followed.
// Also while the program is stopped, so that it reads both closes at once.
TEST_F(WindowMode, TwoClosesInQuickSuccessionRefuseOnlyTheSiteOnScreen) {
  struct Case {
    const char* name;
    std::function<void(const std::string& prompt)> close_twice;
    std::chrono::milliseconds stall = 0ms;  // how long the program is stopped; none when 0
  };
  // xdotool waits its delay after a key's press and again after its release.
  const auto alt_f4_twice = [&](std::chrono::milliseconds gap) {
    return [this, gap](const std::string& prompt) {
      (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", prompt});
      (void)desktop.run("/usr/bin/xdotool", {"key", "--repeat", "2", "--delay",
                                             std::to_string(gap.count() / 2), "alt+F4"});
    };
  };
  const auto close_button_twice = [&](std::chrono::milliseconds gap) {
    return [this, gap](const std::string& prompt) { click_close_button(prompt, 2, gap); };
  };
  const std::vector<Case> cases = {
      {"Alt+F4 twice, 100 ms apart", alt_f4_twice(100ms)},
      {"Alt+F4 twice, 300 ms apart", alt_f4_twice(300ms)},
      {"the title bar's close button clicked twice, 10 ms apart", close_button_twice(10ms)},
      {"the title bar's close button clicked twice, 150 ms apart", close_button_twice(150ms)},
      {"Alt+F4 twice, 100 ms apart, the program stopped for 0.6 s", alt_f4_twice(100ms), 600ms},
      {"Alt+F4 twice, 300 ms apart, the program stopped for 0.9 s", alt_f4_twice(300ms), 900ms},
      {"the title bar's close button clicked twice, 150 ms apart, the program stopped for 0.7 s",
       close_button_twice(150ms), 700ms},
  };
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sites sites;
    auto prompt = ask_in_turn(sites, 2, ++round);
    ASSERT_TRUE(prompt) << program->err_so_far();
    Site& first = *sites[0];
    Site& second = *sites[1];
    const auto closes = [&] {
      const Clock::time_point stopped = Clock::now();
      if (c.stall > 0ms)
        program->send_signal(SIGSTOP);
      c.close_twice(*prompt);
      if (c.stall > 0ms) {
        std::this_thread::sleep_until(stopped + c.stall);
        program->send_signal(SIGCONT);
      }
      pointer_away();
    };
    const std::optional<testing::RawResponse> refused = answer_with(closes, first.answer);
    ASSERT_TRUE(refused) << program->err_so_far();
    EXPECT_EQ(refused->status, 403);

    expect_waiting_until_closed(second, *prompt);
    ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));
  }
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// The user clicks "Разрешить и запомнить" while the program stalls, and a moment later, seeing
// nothing happen, closes the prompt: the click came first and answers the site; the close
// answers nothing, not even the site that waits behind it. A close made before the click still
// refuses.
TEST_F(WindowMode, APressAndACloseInOneStallAreTakenInTheOrderTheUserMadeThem) {
  const auto alt_f4 = [this](const std::string& prompt) {
    (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", prompt});
    (void)desktop.run("/usr/bin/xdotool", {"key", "alt+F4"});
  };
  const auto close_button = [this](const std::string& prompt) {
    click_close_button(prompt, 1, 0ms);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& prompt)> close;
    bool click_first;
  };
  const std::vector<Case> cases = {
      {"a click, then Alt+F4 0.8 s later", alt_f4, true},
      {"a click, then the title bar's close button 0.8 s later", close_button, true},
      {"Alt+F4, then a click 0.8 s later", alt_f4, false},
      {"the title bar's close button, then a click 0.8 s later", close_button, false},
  };
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sites sites;
    auto prompt = ask_in_turn(sites, 2, ++round);
    ASSERT_TRUE(prompt) << program->err_so_far();
    Site& first = *sites[0];
    Site& second = *sites[1];
    (void)desktop.run("/usr/bin/xdotool", {"mousemove", "--window", *prompt,
                                           std::to_string(kAllowX), std::to_string(kButtonsY)});
    std::this_thread::sleep_for(1s);  // the site has been on screen for 1.3 s
    const auto click = [&] { (void)desktop.run("/usr/bin/xdotool", {"click", "1"}); };
    program->send_signal(SIGSTOP);
    if (c.click_first) {
      click();
      std::this_thread::sleep_for(800ms);
      c.close(*prompt);
    } else {
      c.close(*prompt);
      std::this_thread::sleep_for(800ms);
      (void)desktop.run("/usr/bin/xdotool", {"mousemove", "--window", *prompt,
                                             std::to_string(kAllowX), std::to_string(kButtonsY)});
      click();
    }
    std::this_thread::sleep_for(300ms);
    program->send_signal(SIGCONT);
    pointer_away();

    ASSERT_EQ(first.answer.wait_for(20s), std::future_status::ready) << program->err_so_far();
    const std::optional<testing::RawResponse> response = first.answer.get();
    ASSERT_TRUE(response);
    EXPECT_EQ(approved(first.origin), c.click_first);
    if (!c.click_first) {
      EXPECT_EQ(response->status, 403);
    }
    expect_waiting_until_closed(second, *prompt);
    ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));
  }
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// The window manager is slow to map the prompt, and the program is held right after a frame it
// drew into the window not mapped yet: a click that comes once the window is on screen, while the
// program still stands, was made before the site could be seen there, however long ago that
// frame was drawn. The site waits for a click of its own.
TEST_F(WindowMode, APromptMappedLateStartsItsTimeOnScreenAtItsFirstFrameThere) {
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  // Holds the program at its loop's next wait after the first frame it presents (the prompt's:
  // the settings window is hidden), until the file "go" appears.
  const auto go = dir / "go";
  const auto script = dir / "hold.gdb";
  testing::write_file(script,
                      "set pagination off\n"
                      "set confirm off\n"
                      "handle all nostop noprint pass\n"
                      "break glfwSwapBuffers\n"
                      "echo attached\\n\n"
                      "continue\n"
                      "delete\n"
                      "tbreak glfwWaitEventsTimeout\n"
                      "tbreak glfwPollEvents\n"
                      "continue\n"
                      "echo held\\n\n"
                      "shell while [ ! -e '" +
                          go.string() +
                          "' ]; do sleep 0.01; done\n"
                          "detach\n"
                          "quit\n");
  testing::RunningProgram debugger(
      "/usr/bin/gdb",
      {"-batch", "-nx", "-x", script.string(), "-p", std::to_string(program->pid())}, env());
  ASSERT_TRUE(debugger.wait_for_out("attached", 60s))
      << debugger.out_so_far() << debugger.err_so_far();

  const Clock::time_point stopped = Clock::now();
  desktop.signal_window_manager(SIGSTOP);
  testing::RawConnection connection(port);
  auto answer = ask_to_print_and_read(connection, "nowhere", kShop);
  const bool held = debugger.wait_for_out("held", 20s);
  std::this_thread::sleep_until(stopped + 1s);
  desktop.signal_window_manager(SIGCONT);
  ASSERT_TRUE(held) << debugger.out_so_far() << debugger.err_so_far();

  auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
  ASSERT_TRUE(prompt) << program->err_so_far();
  (void)desktop.run("/usr/bin/xdotool", {"windowactivate", "--sync", *prompt});
  std::this_thread::sleep_for(200ms);
  click_in(*prompt, kAllowX, kButtonsY);
  testing::write_file(go, "");
  ASSERT_TRUE(debugger.wait(20s)) << debugger.err_so_far();
  pointer_away();

  expect_waiting_until_allowed(kShop, answer, *prompt, *program);
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// The longest valid https origin (a host name of 253 characters and a port): both buttons stay
// wholly in the prompt's window, where they are for a short origin, and a click on the one found
// there by its colour approves.
TEST_F(WindowMode, TheLongestOriginLeavesThePromptsButtonsInPlace) {
  const std::string origin = "https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                             std::string(63, 'c') + "." + std::string(53, 'd') + ".example:65535";
  ASSERT_EQ(origin.size(), 267U);
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  testing::RawConnection connection(port);
  auto answer = ask_to_print_and_read(connection, "nowhere", origin);
  auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
  ASSERT_TRUE(prompt) << program->err_so_far();
  pointer_away();
  std::this_thread::sleep_for(500ms);  // its first frames are drawn
  if (const char* shots = std::getenv("PLOMIX_TEST_SCREENSHOTS"))
    desktop.screenshot(std::string(shots) + "/prompt-longest-origin.png");

  // The primary button is the one wide run of the accent's colour.
  const std::string rgb =
      desktop.run("/usr/bin/import", {"-window", *prompt, "-depth", "8", "rgb:-"}).out;
  constexpr int width = tray::PROMPT_WIDTH;
  constexpr int height = tray::PROMPT_HEIGHT;
  ASSERT_EQ(rgb.size(), std::size_t{width} * height * 3);
  const auto accent = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3;
    return tray::Rgb{static_cast<std::uint8_t>(rgb[i]), static_cast<std::uint8_t>(rgb[i + 1]),
                     static_cast<std::uint8_t>(rgb[i + 2])} == tray::ACCENT;
  };
  int top = -1;
  int bottom = -1;
  int left = width;
  int right = -1;
  for (int y = 0; y < height; ++y) {
    int run = 0;
    for (int x = 0; x < width; ++x) {
      run = accent(x, y) ? run + 1 : 0;
      if (run == 40) {
        top = top < 0 ? y : top;
        bottom = y;
        left = std::min(left, x - 39);
      }
      if (run >= 40)
        right = std::max(right, x);
    }
  }
  ASSERT_GE(top, 0) << "no button in the prompt";
  EXPECT_GT(top, 0);
  EXPECT_LT(bottom, height - 1) << "the button is cut at the window's lower edge";
  const int x = (left + right) / 2;
  const int y = (top + bottom) / 2;
  EXPECT_NEAR(y, kButtonsY, 15);
  EXPECT_NEAR(x, kAllowX, 40);
  const std::optional<testing::RawResponse> response = answer_with(
      [&] {
        click_in(*prompt, x, y);
        pointer_away();
      },
      answer);
  ASSERT_TRUE(response) << program->err_so_far();
  EXPECT_NE(response->status, 403) << response->body;
  EXPECT_TRUE(approved(origin));
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// The site on screen gives up (its browser went away) as the user closes the prompt: the close
// was meant for the site that went, and the site that follows is asked about in its turn.
TEST_F(WindowMode, ACloseAsTheShownSiteGivesUpIsNoAnswerForTheSiteThatFollows) {
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  int round = 0;
  for (const std::chrono::milliseconds after : {0ms, 25ms, 50ms}) {
    SCOPED_TRACE("Alt+F4 " + std::to_string(after.count()) + " ms after the site gave up");
    Sites sites;
    auto prompt = ask_in_turn(sites, 2, ++round, true);
    ASSERT_TRUE(prompt) << program->err_so_far();
    Site& second = *sites[1];
    std::this_thread::sleep_for(kReadingTime);
    sites[0]->connection.close();
    std::this_thread::sleep_for(after);
    (void)desktop.run("/usr/bin/xdotool", {"key", "alt+F4"});

    expect_waiting_until_closed(second, *prompt);
    ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));
  }
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// The pointer rests on "Разрешить и запомнить" when the site on screen gives up, and the next
// site follows in the window that stays mapped under it: a click there, without a move of the
// mouse, is a click on the prompt.
TEST_F(WindowMode, AClickFromAPointerRestingOnThePromptAnswersTheSiteThatFollowsAGiveUp) {
  auto program = start();
  (void)item(*program);
  wait_for_local_api();
  Sites sites;
  auto prompt = ask_in_turn(sites, 2, 1, true);
  ASSERT_TRUE(prompt) << program->err_so_far();
  Site& second = *sites[1];
  (void)desktop.run("/usr/bin/xdotool", {"mousemove", "--window", *prompt, std::to_string(kAllowX),
                                         std::to_string(kButtonsY)});
  const auto mapping = watch_mapping(*prompt);
  std::this_thread::sleep_for(kReadingTime);
  sites[0]->connection.close();
  std::this_thread::sleep_for(500ms);  // with the reading time, the click comes 1.5 s later

  const auto click_here = [&] {
    // The site followed in the window as it was, never unmapped: the window system had no
    // reason to say again where the pointer is.
    EXPECT_EQ(occurrences(mapping->out_so_far(), "window state:"), 1U) << mapping->out_so_far();
    (void)desktop.run("/usr/bin/xdotool", {"click", "1"});
  };
  EXPECT_TRUE(answer_with(click_here, second.answer))
      << "no click from the resting pointer answered " << second.origin << "\n"
      << program->err_so_far();
  EXPECT_TRUE(approved(second.origin));
  program->send_signal(SIGTERM);
  expect_exit(*program, 0);
}

// Answering the prompt while the settings window is open gives the keyboard back to the settings
// window, not to whatever window the window manager picks.
TEST_F(WindowMode, TheSettingsWindowHasTheKeyboardAgainOnceThePromptIsAnswered) {
  auto program = start();
  const std::string name = item(*program);
  wait_for_local_api();
  EXPECT_EQ(activate(name).exit_status, 0);
  auto settings = desktop.wait_for_window(kMainTitle, 20s);
  ASSERT_TRUE(settings) << program->err_so_far();
  const auto focused = [&] {
    std::string id = desktop.run("/usr/bin/xdotool", {"getwindowfocus"}).out;
    id.erase(id.find_last_not_of('\n') + 1);
    return id;
  };
  for (const bool by_click : {true, false}) {
    SCOPED_TRACE(by_click ? "answered with a click" : "closed by the window manager");
    testing::RawConnection connection(port);
    const std::string site = by_click ? "https://clicked.example" : "https://closed.example";
    auto answer = ask_to_print_and_read(connection, "nowhere", site);
    auto prompt = desktop.wait_for_window(kPromptTitle, 20s);
    ASSERT_TRUE(prompt) << program->err_so_far();
    EXPECT_TRUE(testing::wait_until([&] { return focused() == *prompt; }, 10s));
    if (by_click) {
      ASSERT_TRUE(answer_with([&] { click_in(*prompt, kAllowX, kButtonsY); }, answer));
    } else {
      ASSERT_TRUE(close_with_the_window_manager(*prompt, answer));
    }
    ASSERT_TRUE(wait_until_gone(kPromptTitle, 10s));
    EXPECT_TRUE(testing::wait_until([&] { return focused() == *settings; }, 10s))
        << "the keyboard is with window " << focused();
  }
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
