// The settings window's pages driven by real input events: plomix-tray in window mode on a desktop
// of its own (display, bus, tray and Secret Service) with the test run's CUPS, against the fake
// service. One road from a two-factor login to a revoked site, each step checked where the
// program leaves its traces (the fake's records, the keyring, config.json, the local API). Input
// is sent as a quick hand or a busy machine gives it (a press and its release, a key's down and
// up, back to back); each input is followed by a wait until the window shows its effect, so the
// next one lands where the window then is.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/session.hpp"
#include "config/config.hpp"
#include "domains/domain_approvals.hpp"
#include "support/fake_service.hpp"
#include "support/lock_probe.hpp"
#include "support/program.hpp"
#include "support/raw_http.hpp"
#include "support/seller_account.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_desktop.hpp"
#include "support/test_pki.hpp"
#include "support/wait_until.hpp"
#include "tray/palette.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

const std::string kGatewayId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kInn = plomix::testing::SELLER_INN;

// Where the pages put what the road uses, in window points from the top left of the client area
// (760 x 800, the fonts of the program).
struct Spot {
  int x;
  int y;
};
// A rectangle of the window, in window points.
struct Area {
  int x;
  int y;
  int width;
  int height;
};

constexpr Spot kPrintingTab{81, 117};
constexpr Spot kTokensTab{229, 117};
constexpr Area kPageTitle{18, 160, 400, 30};
constexpr Area kScrollbar{744, 150, 16, 650};  // the page's, right of it
constexpr Spot kLogin{380, 370};
constexpr Area kLoginText{224, 362, 320, 28};  // where a field draws its text and caret
constexpr Spot kPassword{380, 438};
constexpr Area kPasswordText{224, 430, 300, 28};
constexpr Spot kCode{380, 506};
constexpr Area kCodeText{224, 498, 320, 28};
constexpr Spot kForgottenPassword{380, 567};
constexpr Spot kRefreshCrpt{61, 448};
constexpr Spot kGatewayName{270, 320};
constexpr Area kGatewayNameText{26, 308, 488, 24};
constexpr Spot kGatewayOrganization{270, 356};
constexpr Spot kFirstOrganization{140, 378};
constexpr Area kOrganizationList{24, 372, 490, 16};  // where the list opens under its field
constexpr Spot kRecordingPrinter{37, 558};           // plomix-rec-1 in the test run's CUPS
constexpr Area kRecordingPrinterBox{26, 546, 24, 24};
constexpr Spot kGatewaySwitch{37, 774};
constexpr Area kGatewayStatus{24, 788, 300, 12};  // the line under the switch
// After ten notches of the mouse wheel on the page Печать.
constexpr Area kListeningLine{36, 208, 340, 16};
constexpr Spot kPortInput{194, 245};
constexpr Area kPortText{152, 233, 86, 24};
constexpr Spot kApplyPort{312, 249};
constexpr Spot kRevokeFirstSite{209, 394};
// Logged out, with three sites approved, after ten notches of the wheel: the first row's button
// (its left end moves with the length of the row's origin: this spot is on it with
// https://one.example first, or https://a1.example).
constexpr Spot kRemoveFirstSite{230, 394};
// The next row's, as long as the rows' origins have one width.
constexpr Spot kRemoveSecondSite{230, 437};
// "Разрешить и запомнить" in the print-permission prompt, in the prompt's own points.
constexpr Spot kPromptAllow{100, 190};

// `colour` at `percent` % over white, as the toolkit blends a see-through fill.
constexpr tray::Rgb over_white(tray::Rgb colour, int percent) {
  auto mix = [&](std::uint8_t c) {
    return static_cast<std::uint8_t>((255 * (100 - percent) + c * percent + 50) / 100);
  };
  return {mix(colour.r), mix(colour.g), mix(colour.b)};
}
// The background of selected text in a field (the window's look gives it the accent at 35 %).
constexpr tray::Rgb kSelectedText = over_white(tray::ACCENT, 35);

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

constexpr int kWidth = 760;
constexpr int kHeight = 800;

// The window's pixels as the display holds them.
struct Picture {
  std::string rgb;  // kWidth x kHeight, three bytes a pixel; empty when it could not be taken

  [[nodiscard]] tray::Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 3;
    return {static_cast<std::uint8_t>(rgb[i]), static_cast<std::uint8_t>(rgb[i + 1]),
            static_cast<std::uint8_t>(rgb[i + 2])};
  }
  // Some pixel of `area` has `colour`, give or take a step of rounding.
  [[nodiscard]] bool shows(tray::Rgb colour, Area area) const {
    if (rgb.empty())
      return false;
    auto near = [](std::uint8_t one, std::uint8_t other) { return std::abs(one - other) <= 1; };
    for (int y = area.y; y < area.y + area.height; ++y)
      for (int x = area.x; x < area.x + area.width; ++x)
        if (const tray::Rgb pixel = at(x, y);
            near(pixel.r, colour.r) && near(pixel.g, colour.g) && near(pixel.b, colour.b))
          return true;
    return false;
  }
  // A widget with a fill of its own (a field, a check box, a button) lies under the spot: the
  // pixels around it are one colour, and not the panel's.
  [[nodiscard]] bool filled_at(Spot spot) const {
    if (rgb.empty())
      return false;
    const tray::Rgb middle = at(spot.x, spot.y);
    if (middle == tray::PANEL_FILL)
      return false;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        if (!(at(spot.x + dx, spot.y + dy) == middle))
          return false;
    return true;
  }
};

bool differ(const Picture& one, const Picture& other, Area area) {
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      if (!(one.at(x, y) == other.at(x, y)))
        return true;
  return false;
}

class SettingsPages : public ::testing::Test {
 protected:
  SettingsPages() : SettingsPages(false) {}
  // With a window manager (openbox) that places the windows, as a user's desktop has.
  explicit SettingsPages(bool window_manager)
      : desktop_({.tray = true, .window_manager = window_manager, .keyring = true}) {}

  void SetUp() override {
    if (!std::getenv("PLOMIX_TEST_ROOT"))
      GTEST_SKIP() << "needs the CUPS scheduler of scripts/test-env";
    port_ = testing::free_port();
    Config config;
    config.local_port = port_;
    adjust(config);
    ASSERT_TRUE(config.save_to(config_file()));

    const testing::Leaf leaf =
        pki_.issue({{{"C", "RU"}, {"INN", kInn}, {"CN", "Ромашка"}}, testing::KeyKind::Ec});
    thumbprint_ = leaf.thumbprint;
    testing::write_file(testing::store_folder_in(dir_ / "data") / "romashka.pem",
                        leaf.certificate_pem + pki_.intermediate_pem() + leaf.key_pem);

    service_.set_route("POST", "/auth/jwt/login",
                       {Answer::json(401, R"({"error":"2fa_required"})"),
                        Answer::json(200, R"({"accessToken":"tok","refreshToken":"ref",)"
                                          R"("accessTokenExpiresIn":3600,)"
                                          R"("refreshTokenExpiresIn":86400,"tokenType":"JWT"})")});
    plomix::testing::serve_seller_account(service_);
    service_.set_route("POST", "/sb07/api/client/getAuthData",
                       Answer::json(200, R"({"data":"challenge","uuid":"u-1"})"));
    service_.set_route("POST", "/sb07/api/client/getAuthToken",
                       Answer::json(200, R"({"tokenCreatedDate":"2026-12-16T08:00:00Z"})"));
    service_.set_gateway({kGatewayId, 42, "s3cret", {}, 1, 0ms, {}});

    env_ = service_.environment();
    for (const auto& [name, value] : desktop_.env())
      env_[name] = value;
    env_["PLOMIX_TRAY_CONFIG_PATH"] = config_file().string();
    env_["XDG_DATA_HOME"] = (dir_ / "data").string();
    program_ = start(env_);
  }

  // What a test of another start changes: the settings the program starts with, how it is started.
  virtual void adjust(Config& /*config*/) {}
  virtual std::unique_ptr<testing::RunningProgram> start(const testing::EnvChanges& env) {
    return std::make_unique<testing::RunningProgram>(testing::built_program("plomix-tray"),
                                                     std::vector<std::string>{}, env);
  }

  [[nodiscard]] std::filesystem::path config_file() const { return dir_ / "config.json"; }
  [[nodiscard]] std::optional<Config> saved() const {
    auto loaded = Config::parse(testing::read_file(config_file()));
    return loaded ? std::optional(*loaded) : std::nullopt;
  }

  testing::ProgramResult tool(const std::string& program, const std::vector<std::string>& args) {
    return desktop_.run(program, args);
  }
  void xdotool(const std::vector<std::string>& args) { tool("/usr/bin/xdotool", args); }

  // The secret the program stored for `user`, as another process on its bus reads it.
  std::optional<std::string> stored(const std::string& user) {
    auto lookup =
        tool("/usr/bin/secret-tool",
             {"lookup", "service", std::string(auth::CREDENTIAL_SERVICE), "username", user});
    if (lookup.exit_status != 0)
      return std::nullopt;
    return lookup.out;
  }

  // Opens the settings window as a left click on the tray icon does and places it.
  void open_window() {
    auto item = desktop_.wait_for_item(60s);
    ASSERT_TRUE(item) << program_->err_so_far();
    desktop_.call(*item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"});
    auto window = desktop_.wait_for_window("^Plomix\\.tray$", 60s);
    ASSERT_TRUE(window) << program_->err_so_far();
    place_window(*window, *program_);
  }

  // Gives the settings window `id` of `program` the size the spots are measured in and the
  // keyboard, and waits until it has drawn itself at that size.
  void place_window(const std::string& id, testing::RunningProgram& program) {
    window_ = id;
    xdotool({"windowmove", "--sync", window_, "0", "0"});
    xdotool({"windowsize", "--sync", window_, std::to_string(kWidth), std::to_string(kHeight)});
    xdotool({"windowfocus", "--sync", window_});
    // The band below the window's first height is panel-filled left of the page's cards once a
    // frame of the new size is drawn.
    ASSERT_TRUE(eventually([&] {
      const Picture now = picture();
      return !now.rgb.empty() && now.at(8, kHeight - 5) == tray::PANEL_FILL;
    })) << program.err_so_far();
  }

  [[nodiscard]] Picture picture() {
    auto shot = tool("/usr/bin/import", {"-window", window_, "-depth", "8", "rgb:-"});
    if (shot.out.size() != static_cast<std::size_t>(kWidth) * kHeight * 3)
      return {};
    return {std::move(shot.out)};
  }

  // Waits until a widget with a fill of its own is drawn under `spot` (a field, a check box, a
  // button that comes with the page or with an answer of the service).
  void wait_for_widget(Spot spot) {
    ASSERT_TRUE(eventually([&] { return picture().filled_at(spot); }))
        << "nothing at " << spot.x << "," << spot.y << "\n"
        << program_->err_so_far();
  }

  // Sends `input`, then waits until `area` shows something else than before it, and the same in
  // two pictures in a row: the input's effect is drawn there and has come to rest (a field
  // focused or its text typed, a list opened or closed, a page turned or scrolled).
  ::testing::AssertionResult changes(Area area, const std::function<void()>& input) {
    const Picture before = picture();
    input();
    return settled_since(before, area);
  }

  // `area` shows something else than in `before`, the same in two pictures in a row.
  ::testing::AssertionResult settled_since(const Picture& before, Area area) {
    if (before.rgb.empty())
      return ::testing::AssertionFailure() << "no picture of the window";
    Picture last;
    const bool settled = eventually([&] {
      Picture now = picture();
      const bool same = !now.rgb.empty() && !last.rgb.empty() && !differ(last, now, area);
      const bool done = same && differ(before, now, area);
      last = std::move(now);
      return done;
    });
    if (settled)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "nothing new came to rest at " << area.x << "," << area.y << " " << area.width << "x"
           << area.height << "\n"
           << program_->err_so_far();
  }

  // Waits until `area` shows again what it showed in `earlier`.
  ::testing::AssertionResult shows_again(const Picture& earlier, Area area) {
    if (earlier.rgb.empty())
      return ::testing::AssertionFailure() << "no picture of the window";
    if (eventually([&] {
          const Picture now = picture();
          return !now.rgb.empty() && !differ(earlier, now, area);
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "not back to what it showed at " << area.x << "," << area.y << " " << area.width
           << "x" << area.height << "\n"
           << program_->err_so_far();
  }

  // A press and its release at once, and the pointer off the window right after: the window
  // must see the click where it happened however late its next frame comes.
  void click(Spot spot) {
    xdotool({"mousemove", "--window", window_, std::to_string(spot.x), std::to_string(spot.y),
             "click", "1", "mousemove", "--window", window_, std::to_string(kWidth + 100), "400"});
  }
  void type(const std::string& text) { xdotool({"type", "--delay", "20", text}); }
  void select_all() { xdotool({"key", "ctrl+a"}); }
  void press_enter() { xdotool({"key", "Return"}); }

  // With PLOMIX_SCREENSHOT_DIR set (scripts/screenshots sets it), the window as it is now, saved
  // there as `name`.png.
  void picture(const std::string& name) {
    const char* folder = std::getenv("PLOMIX_SCREENSHOT_DIR");
    if (!folder)
      return;
    tool("/usr/bin/import", {"-window", window_, std::string(folder) + "/" + name + ".png"});
  }

  // Turns the mouse wheel over the page, `notches` steps towards its end (negative: its top),
  // and takes the pointer off the window.
  void wheel(int notches) {
    xdotool({"mousemove", "--window", window_, "380", "500", "click", "--repeat",
             std::to_string(std::abs(notches)), "--delay", "10", notches > 0 ? "5" : "4",
             "mousemove", "--window", window_, std::to_string(kWidth + 100), "400"});
  }
  // The same, done when the page's scroll bar has come to rest.
  ::testing::AssertionResult scroll(int notches) {
    return changes(kScrollbar, [&] { wheel(notches); });
  }

  std::size_t requests_to(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : service_.requests())
      count += request.path == path ? 1 : 0;
    return count;
  }

  testing::TempDir dir_;
  testing::TestPki pki_;
  testing::FakeService service_;
  testing::TestDesktop desktop_;
  testing::EnvChanges env_;
  std::unique_ptr<testing::RunningProgram> program_;
  std::uint16_t port_ = 0;
  std::string thumbprint_;
  std::string window_;
};

TEST_F(SettingsPages, FromATwoFactorLoginToARevokedSite) {
  open_window();
  picture("printing-logged-out");

  // Login with a two-factor code.
  click(kTokensTab);
  wait_for_widget(kLogin);
  picture("background-logged-out");
  ASSERT_TRUE(changes(kLoginText, [&] { click(kLogin); }));
  ASSERT_TRUE(changes(kLoginText, [&] { type("seller"); }));
  ASSERT_TRUE(changes(kPasswordText, [&] { click(kPassword); }));
  ASSERT_TRUE(changes(kPasswordText, [&] { type("secret"); }));
  press_enter();
  ASSERT_TRUE(eventually([&] { return requests_to("/auth/jwt/login") == 1; }));
  wait_for_widget(kCode);  // the field for the code comes with the service's answer
  picture("background-two-factor");
  ASSERT_TRUE(changes(kCodeText, [&] { click(kCode); }));
  ASSERT_TRUE(changes(kCodeText, [&] { type("123456"); }));
  press_enter();
  ASSERT_TRUE(eventually([&] {
    return requests_to("/sb07/api/knowledge/getApplicationData") >= 1;
  })) << program_->err_so_far();
  const auto logins = service_.requests();
  std::vector<std::string> bodies;
  for (const auto& request : logins)
    if (request.path == "/auth/jwt/login")
      bodies.push_back(request.body);
  ASSERT_EQ(bodies.size(), 2U);
  EXPECT_EQ(bodies[1], R"({"login":"seller","password":"secret","code":"123456"})");
  EXPECT_TRUE(stored("jwt-session"));

  // The certificate is preselected by the INN and saved; a refresh switched on is saved at once.
  ASSERT_TRUE(eventually([&] {
    auto config = saved();
    return config && !config->organizations.empty() &&
           config->organizations[0].certificate_thumbprint == thumbprint_;
  })) << testing::read_file(config_file());
  click(kRefreshCrpt);
  ASSERT_TRUE(eventually([&] {
    auto config = saved();
    return config && config->organizations[0].refresh_crpt;
  })) << testing::read_file(config_file());
  // The refresh switched on: the token scheduler fetches the token at once, and the token panel's
  // history (token-activity.json) holds the service's date of it.
  ASSERT_TRUE(eventually([&] {
    const auto file = dir_ / "token-activity.json";
    return std::filesystem::exists(file) &&
           testing::read_file(file).find("\"last_success_at\": 1797408000") != std::string::npos;
  })) << program_->err_so_far();
  EXPECT_GE(requests_to("/sb07/api/client/getAuthToken"), 1U);
  picture("background-logged-in");
  ASSERT_TRUE(scroll(6));
  picture("background-logged-in-tokens");
  ASSERT_TRUE(scroll(-20));

  // Registration as a print gateway.
  ASSERT_TRUE(changes(kPageTitle, [&] { click(kPrintingTab); }));
  ASSERT_TRUE(changes(kGatewayNameText, [&] { click(kGatewayName); }));
  ASSERT_TRUE(changes(kGatewayNameText, [&] { type("Sklad 1"); }));
  ASSERT_TRUE(changes(kOrganizationList, [&] { click(kGatewayOrganization); }));
  ASSERT_TRUE(changes(kOrganizationList, [&] { click(kFirstOrganization); }));
  ASSERT_TRUE(changes(kRecordingPrinterBox, [&] { click(kRecordingPrinter); }));
  ASSERT_TRUE(eventually([&] {
    auto config = saved();
    return config && config->remote_print.organization_id == 42 &&
           config->remote_print.name == "Sklad 1" && !config->remote_print.printers.empty();
  })) << testing::read_file(config_file());
  const Picture before_switch = picture();
  click(kGatewaySwitch);
  ASSERT_TRUE(eventually([&] {
    auto config = saved();
    return config && config->remote_print.enabled;
  })) << testing::read_file(config_file())
      << program_->err_so_far();
  // The gateway's answer adds its line under the switch, and what follows moves down with it:
  // the page is scrolled to the port only once it is there.
  ASSERT_TRUE(eventually([&] {
    const Picture now = picture();
    return !now.rgb.empty() && differ(before_switch, now, kGatewayStatus);
  })) << program_->err_so_far();
  const RemotePrintConfig section = saved()->remote_print;
  EXPECT_EQ(section.gateway_id, kGatewayId);
  EXPECT_EQ(section.client_id, 3U);
  EXPECT_EQ(section.user_id, 7U);
  EXPECT_EQ(section.printers, std::vector<std::string>{"plomix-rec-1"});
  EXPECT_EQ(stored("print-gateway:" + kGatewayId), "s3cret");
  EXPECT_EQ(requests_to("/sb07/api/print-gateways"), 1U);
  picture("printing-logged-in");

  // A new port: the local API answers there, and config.json holds it.
  ASSERT_TRUE(scroll(10));
  picture("printing-port");
  const std::uint16_t new_port = testing::free_port();
  ASSERT_TRUE(changes(kPortText, [&] { click(kPortInput); }));
  select_all();
  ASSERT_TRUE(eventually([&] { return picture().shows(kSelectedText, kPortText); }))
      << program_->err_so_far();
  ASSERT_TRUE(changes(kPortText, [&] { type(std::to_string(new_port)); }));
  const Picture before_apply = picture();
  click(kApplyPort);
  ASSERT_TRUE(eventually([&] {
    auto config = saved();
    return config && config->local_port == new_port;
  })) << testing::read_file(config_file())
      << program_->err_so_far();
  const auto health = testing::round_trip(
      new_port, testing::make_request("GET", "/v1/health",
                                      {{"Host", "127.0.0.1:" + std::to_string(new_port)}}));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(eventually([&] { return testing::connection_refused(port_); }));
  // The card's line names the new port (and the page below it stands where it stood).
  ASSERT_TRUE(settled_since(before_apply, kListeningLine));

  // Revoking the service's own origin is stored in print-origins.json.
  click(kRevokeFirstSite);
  ASSERT_TRUE(eventually([&] {
    const auto file = dir_ / "print-origins.json";
    return std::filesystem::exists(file) &&
           testing::read_file(file).find("revoked_defaults\": [\n    \"" +
                                         config::default_service_origin()) != std::string::npos;
  }));
}

// The pages of a program started with its standard input, output and error closed, as a session
// starter or a service manager may leave them, and with remote printing on, so that the journal's
// lock file is open from the start. xdg-open, on a desktop it does not know, hands the address to
// the default handler of its scheme, and to the browser that $BROWSER names when there is none.
// Both are a stand-in that appends its process id to "browsers" and becomes `sleep`, which keeps
// just the descriptors it was given. The handler is looked up in the test's own configuration and
// data folders only, so no browser installed on the machine is ever found.
class SettingsPagesWithoutStandardDescriptors : public SettingsPages {
 protected:
  void adjust(Config& config) override {
    config.remote_print = {.enabled = true,
                           .gateway_id = kGatewayId,
                           .client_id = 3,
                           .user_id = 7,
                           .organization_id = 42,
                           .name = "Склад 1",
                           .printers = {"plomix-rec-1"}};
  }

  std::unique_ptr<testing::RunningProgram> start(const testing::EnvChanges& env) override {
    const std::string browser =
        testing::write_script(dir_.path(), "browser",
                              "[ -e '" + closing().string() + "' ] && exit 0\n" + "echo $$ >> '" +
                                  browsers().string() + "'\nexec /bin/sleep 600");
    const std::filesystem::path config = dir_ / "config";
    const std::filesystem::path data = dir_ / "share";
    testing::write_file(data / "applications" / "test-browser.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser +
                            " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    testing::write_file(config / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
                        "x-scheme-handler/http=test-browser.desktop\n");
    testing::EnvChanges closed = env;
    closed["XDG_CURRENT_DESKTOP"] = "X-Generic";
    closed["XDG_CONFIG_HOME"] = config.string();
    closed["XDG_CONFIG_DIRS"] = config.string();
    closed["XDG_DATA_DIRS"] = data.string();
    closed["BROWSER"] = browser;
    return std::make_unique<testing::RunningProgram>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" 0<&- 1>&- 2>&-",
                                 testing::built_program("plomix-tray")},
        closed);
  }

  // Ends the stand-in browsers while the program still runs, so that it reaps their opener.
  // xdg-open, when it went to $BROWSER, tries the browser once more when it fails; that one ends
  // at once.
  void TearDown() override {
    testing::write_file(closing(), "");
    for (int pid : browser_pids()) {
      const pid_t opener = ::getpgid(pid);  // the opener leads a process group of its own
      ::kill(pid, SIGKILL);
      if (opener > 0) {
        EXPECT_TRUE(testing::process_gone(opener, 20s)) << "the opener " << opener << " stayed";
      }
    }
  }

  [[nodiscard]] std::filesystem::path browsers() const { return dir_ / "browsers"; }
  [[nodiscard]] std::filesystem::path closing() const { return dir_ / "browsers-closing"; }
  [[nodiscard]] std::vector<int> browser_pids() const {
    std::vector<int> pids;
    std::istringstream lines(std::filesystem::exists(browsers()) ? testing::read_file(browsers())
                                                                 : "");
    for (int pid = 0; lines >> pid;)
      pids.push_back(pid);
    return pids;
  }
};

// The descriptors of process `pid` and what each is open on.
std::map<int, std::string> descriptors_of(int pid) {
  std::map<int, std::string> open;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    open[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry.path(), error).string();
  return open;
}

// Whether process `pid` waits in its sleep. `sleep` opens files of its own while it starts after
// exec (the loader's libraries, the locale's alias file); once it sleeps, the descriptors it has
// are only those it was given.
bool asleep(int pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;  // a running process reads "running"
  call >> number;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

TEST_F(SettingsPagesWithoutStandardDescriptors, TheBrowserGetsTheNullDeviceAndNoLockFile) {
  const std::filesystem::path lock = dir_ / "remote-print-pending.lock";
  testing::LockProbe probe(lock);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(lock) && !probe.takes_lock(); }))
      << "the gateway's task never took the journal's lock";

  open_window();
  click(kTokensTab);
  wait_for_widget(kLogin);
  click(kForgottenPassword);
  const std::filesystem::path sleep_program = std::filesystem::canonical("/bin/sleep");
  int browser = 0;
  ASSERT_TRUE(eventually([&] {
    const std::vector<int> pids = browser_pids();
    browser = pids.empty() ? 0 : pids.front();
    std::error_code error;
    return browser > 0 &&
           std::filesystem::read_symlink("/proc/" + std::to_string(browser) + "/exe", error) ==
               sleep_program &&
           asleep(browser);
  })) << "no browser was started";

  const std::map<int, std::string> only_the_null_device{
      {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(descriptors_of(browser), only_the_null_device) << "the lock file is " << lock;
}

// The same desktop with sites approved before the program starts: the service's own and two more.
class SettingsPagesWithSites : public SettingsPages {
 protected:
  using SettingsPages::SettingsPages;
  void SetUp() override {
    testing::write_file(dir_ / "print-origins.json", R"({"origins": )" + sites() + "}");
    SettingsPages::SetUp();
  }
  [[nodiscard]] virtual std::string sites() const {
    return R"(["https://one.example", "https://two.example"])";
  }
};

// Sites whose addresses have one width, listed before the service's own: every row's
// "Удалить доступ" is at one place.
class SettingsPagesWithSitesOfOneWidth : public SettingsPagesWithSites {
 protected:
  [[nodiscard]] std::string sites() const override {
    return R"(["https://a1.example", "https://a2.example", "https://a3.example"])";
  }
};

// A double click on the first row's "Удалить доступ" removes that row's site only: the rows below
// move up under the pointer, and the second click lands on the button of the next one.
TEST_F(SettingsPagesWithSites, ADoubleClickOnRemoveTakesOnlyItsRow) {
  open_window();
  const Picture top = picture();
  const std::string own = config::default_service_origin();
  // The file lists the approved sites, and the service's own origin once it is revoked.
  struct Round {
    std::chrono::milliseconds gap;
    std::vector<std::string> listed;
    std::vector<std::string> unlisted;
  };
  const std::vector<Round> rounds = {
      // The first row, https://one.example, goes; the service's own moves up and stays.
      {150ms, {"https://two.example"}, {"https://one.example", own}},
      // Now the service's own is the first row: it is revoked; https://two.example stays.
      {300ms, {"https://two.example", own}, {"https://one.example"}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(std::to_string(round.gap.count()) + " ms apart");
    ASSERT_TRUE(scroll(10));
    xdotool({"mousemove", "--window", window_, std::to_string(kRemoveFirstSite.x),
             std::to_string(kRemoveFirstSite.y), "click", "--repeat", "2", "--delay",
             std::to_string(round.gap.count()), "1", "mousemove", "--window", window_,
             std::to_string(kWidth + 100), "400"});
    // The window takes input in order: once the wheel has brought the page back to its top, both
    // clicks were taken. Nothing else draws the page's title there again (a row's removal, drawn
    // late, changes the scroll bar as a turn of the wheel does).
    wheel(-20);
    ASSERT_TRUE(shows_again(top, kPageTitle));
    const std::string file = testing::read_file(dir_ / "print-origins.json");
    for (const std::string& site : round.listed)
      EXPECT_NE(file.find('"' + site + '"'), std::string::npos) << site << " is gone:\n" << file;
    for (const std::string& site : round.unlisted)
      EXPECT_EQ(file.find('"' + site + '"'), std::string::npos) << site << " is there:\n" << file;
  }
}

// A double click on the first row's "Удалить доступ" while the program is stopped from the moment
// the first click's removal was taken, until after the second click: read late, the second click
// is still the second of a double click by when the user made it, and removes nothing.
TEST_F(SettingsPagesWithSitesOfOneWidth, ADoubleClickOnRemoveReadAfterAStallTakesOnlyItsRow) {
  open_window();
  const Picture top = picture();
  const std::filesystem::path file = dir_ / "print-origins.json";
  struct Round {
    std::chrono::milliseconds stall;
    std::string removed;
    std::string kept;  // the next row's, which moved up under the pointer
  };
  const std::vector<Round> rounds = {
      {400ms, "https://a1.example", "https://a2.example"},
      {800ms, "https://a2.example", "https://a3.example"},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE("stopped for " + std::to_string(round.stall.count()) + " ms");
    ASSERT_TRUE(scroll(10));
    const std::string before = testing::read_file(file);
    const auto clicked = std::chrono::steady_clock::now();
    xdotool({"mousemove", "--window", window_, std::to_string(kRemoveFirstSite.x),
             std::to_string(kRemoveFirstSite.y), "click", "1"});
    const bool removed =
        testing::wait_until([&] { return testing::read_file(file) != before; }, 20s, 1ms);
    program_->send_signal(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    if (removed) {
      std::this_thread::sleep_until(clicked + 250ms);
      xdotool({"click", "1"});
      std::this_thread::sleep_until(stopped + round.stall);
    }
    program_->send_signal(SIGCONT);
    ASSERT_TRUE(removed) << "the first click removed nothing\n" << program_->err_so_far();
    // Both clicks were taken once the wheel has brought the page back to its top.
    wheel(-20);
    ASSERT_TRUE(shows_again(top, kPageTitle));
    const std::string after = testing::read_file(file);
    EXPECT_EQ(after.find('"' + round.removed + '"'), std::string::npos) << after;
    EXPECT_NE(after.find('"' + round.kept + '"'), std::string::npos) << after;
  }
}

// Four sites whose addresses have one width, listed before the service's own, a1 to a4: every
// row's "Удалить доступ" is at one place.
class SettingsPagesWithFourSites : public SettingsPagesWithSites {
 protected:
  using SettingsPagesWithSites::SettingsPagesWithSites;

  [[nodiscard]] std::string sites() const override {
    return R"(["https://a1.example", "https://a2.example", "https://a3.example", )"
           R"("https://a4.example"])";
  }

  [[nodiscard]] bool listed(const std::string& site) const {
    return testing::read_file(dir_ / "print-origins.json").find('"' + site + '"') !=
           std::string::npos;
  }

  void expect_sites(const std::vector<std::string>& removed,
                    const std::vector<std::string>& kept) const {
    const std::string file = testing::read_file(dir_ / "print-origins.json");
    for (const std::string& site : removed)
      EXPECT_FALSE(listed(site)) << site << " is there:\n" << file;
    for (const std::string& site : kept)
      EXPECT_TRUE(listed(site)) << site << " is gone:\n" << file;
  }

  // The window takes input in order: once the wheel has brought the page back to its top (`top`
  // shows it there), every click sent before was taken. Nothing else draws the page's title there
  // again (a row's removal, drawn late, changes the scroll bar as a turn of the wheel does).
  ::testing::AssertionResult all_taken(const Picture& top) {
    wheel(-20);
    return shows_again(top, kPageTitle);
  }

  // xdotool's steps for a click at the point `spot` of `window`.
  static std::vector<std::string> click_steps(const std::string& window, Spot spot) {
    return {"mousemove", "--window", window, std::to_string(spot.x), std::to_string(spot.y),
            "click",     "1"};
  }
  // Clicks the point `first` of `window`, then, `gap` later, the point `second` of the settings
  // window, and takes the pointer off the window.
  void click_twice(const std::string& window, Spot first, std::chrono::milliseconds gap,
                   Spot second) {
    std::vector<std::string> input = click_steps(window, first);
    input.insert(input.end(), {"sleep", std::to_string(gap.count() / 1000.0)});
    const std::vector<std::string> then = click_steps(window_, second);
    input.insert(input.end(), then.begin(), then.end());
    input.insert(input.end(),
                 {"mousemove", "--window", window_, std::to_string(kWidth + 100), "400"});
    xdotool(input);
  }
};

// A click on a row whose site moved there from the row below only a moment before the press
// (the click before it removed the site above): the user aimed at the site that was there and
// could not yet have seen the one that came, and nothing is removed by it. A deliberate click a
// second later removes the site of the row it lands on.
TEST_F(SettingsPagesWithFourSites, AClickOnARowThatMovedJustBeforeRemovesNothing) {
  open_window();
  const Picture top = picture();
  struct Case {
    const char* name;
    Spot second;  // the first click is on the first row's button
    std::chrono::milliseconds gap;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
    Spot deliberate;           // clicked a second after the two
    std::string then_removed;  // the site of its row then
  };
  const std::vector<Case> cases = {
      {"on the second row 0.3 s after the first",
       kRemoveSecondSite,
       300ms,
       {"https://a1.example"},
       {"https://a2.example", "https://a3.example", "https://a4.example"},
       kRemoveSecondSite,
       "https://a3.example"},
      // The rows are a2, a4 and the service's own now.
      {"a double click whose second press is 10 points lower on the button",
       {kRemoveFirstSite.x, kRemoveFirstSite.y + 10},
       120ms,
       {"https://a2.example"},
       {"https://a4.example"},
       kRemoveFirstSite,
       "https://a4.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(scroll(10));
    click_twice(window_, kRemoveFirstSite, c.gap, c.second);
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(all_taken(top));
    expect_sites(c.removed, c.kept);

    ASSERT_TRUE(scroll(10));
    std::this_thread::sleep_until(clicked + 1s);
    click(c.deliberate);
    ASSERT_TRUE(all_taken(top));
    expect_sites({c.then_removed}, {});
  }
  ASSERT_TRUE(scroll(10));
  picture("printing-sites-after-quick-clicks");
}

// Clicks made while the program is too busy to draw anything (it is stopped before it reads the
// first click, and goes on a while after the last): the screen shows the rows as they were before
// the first, and each click acts on what the user saw there. The first click removes its row's
// site, however late the program reads it; a second one on the same spot, which would land on the
// row that moved up under it once the program draws again, removes nothing.
TEST_F(SettingsPagesWithFourSites, ClicksMadeInAStallActOnTheRowsTheUserSaw) {
  open_window();
  const Picture top = picture();
  struct Case {
    const char* name;
    int clicks;  // on the first row's button
    std::chrono::milliseconds gap;
    std::chrono::milliseconds resumed;  // after the last click
    std::vector<std::string> removed;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"two clicks 0.7 s apart, the program going on 0.4 s after the second",
       2,
       700ms,
       400ms,
       {"https://a1.example"},
       {"https://a2.example", "https://a3.example", "https://a4.example"}},
      {"one click in a stall of 2 s", 1, 0ms, 2s, {"https://a2.example"}, {"https://a3.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(scroll(10));
    program_->send_signal(SIGSTOP);
    std::vector<std::string> input = click_steps(window_, kRemoveFirstSite);
    const std::string gap = std::to_string(c.gap.count() / 1000.0);
    for (int i = 1; i < c.clicks; ++i)
      input.insert(input.end(), {"sleep", gap, "click", "1"});
    xdotool(input);
    std::this_thread::sleep_for(c.resumed);
    program_->send_signal(SIGCONT);
    ASSERT_TRUE(all_taken(top));
    expect_sites(c.removed, c.kept);
  }
  ASSERT_TRUE(scroll(10));
  picture("printing-sites-after-a-stall");
}

// The same sites, and no print system to list printers (the printers' card shows one line): the
// page is short enough that the list's last rows are on screen with the page scrolled to its end.
class SettingsPagesWithFourSitesAndNoPrinters : public SettingsPagesWithFourSites {
 protected:
  std::unique_ptr<testing::RunningProgram> start(const testing::EnvChanges& env) override {
    testing::EnvChanges changed = env;
    changed["CUPS_SERVER"] = (dir_ / "no-print-system.sock").string();
    return SettingsPagesWithFourSites::start(changed);
  }
};

// With the page scrolled to its end a removal makes the page shorter, and the window scrolls it
// back to keep its end on screen: the rows above the one removed move down, and the row above it
// comes under the pointer. A double click on "Удалить доступ" there removes that row's site only,
// also when its second press is 10 points lower on the button; a deliberate click a second later
// removes the site of the row that came there.
TEST_F(SettingsPagesWithFourSitesAndNoPrinters, ADoubleClickAtThePagesEndRemovesOnlyItsRow) {
  open_window();
  const Picture top = picture();
  // The row above the service's own, the last, with the page scrolled to its end.
  constexpr Spot kRemoveAtTheEnd{230, 372};
  struct Case {
    const char* name;
    int lower;  // how much lower the second press is
    std::string removed;
    std::string kept;  // the row above's, which came under the pointer
  };
  const std::vector<Case> cases = {
      {"a double click", 0, "https://a4.example", "https://a3.example"},
      // The rows are a1, a2 and the service's own now.
      {"a double click whose second press is 10 points lower", 10, "https://a2.example",
       "https://a1.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(scroll(30));
    click_twice(window_, kRemoveAtTheEnd, 120ms, {kRemoveAtTheEnd.x, kRemoveAtTheEnd.y + c.lower});
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(all_taken(top));
    expect_sites({c.removed}, {c.kept});

    ASSERT_TRUE(scroll(30));
    std::this_thread::sleep_until(clicked + 1s);
    click(kRemoveAtTheEnd);
    ASSERT_TRUE(all_taken(top));
    expect_sites({c.kept}, {});
  }
  ASSERT_TRUE(scroll(30));
  picture("printing-sites-after-a-double-click-at-the-end");
}

// The same sites on a desktop with a window manager, where the print-permission prompt comes up
// over the settings window.
class SettingsPagesWithFourSitesAndAPrompt : public SettingsPagesWithFourSites {
 protected:
  SettingsPagesWithFourSitesAndAPrompt() : SettingsPagesWithFourSites(true) {}

  // `site` asks to list the printers, and waits on `connection` for the user's answer; the
  // prompt's window, once it is on screen.
  std::optional<std::string> ask(testing::RawConnection& connection, const std::string& site) {
    connection.send(testing::make_request(
        "GET", "/v1/printers", {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Origin", site}}));
    return desktop_.wait_for_window("^Разрешение печати", 20s);
  }

  // Where the pointer is on the screen.
  Spot pointer() {
    const std::string shell = tool("/usr/bin/xdotool", {"getmouselocation", "--shell"}).out;
    Spot at{};
    EXPECT_EQ(std::sscanf(shell.c_str(), "X=%d\nY=%d", &at.x, &at.y), 2) << shell;
    return at;
  }
  // Where the point `spot` of `window` is on the screen (the pointer is left there).
  Spot on_screen(const std::string& window, Spot spot) {
    xdotool({"mousemove", "--window", window, std::to_string(spot.x), std::to_string(spot.y)});
    return pointer();
  }
  // Moves `window` so that its point `spot` is at the screen's point `at`: the window manager
  // puts its frame around it, so the move is measured and set right once.
  void move_so(const std::string& window, Spot spot, Spot at) {
    Spot corner{at.x - spot.x, at.y - spot.y};
    for (int attempt = 0; attempt < 2; ++attempt) {
      xdotool({"windowmove", "--sync", window, std::to_string(corner.x), std::to_string(corner.y)});
      const Spot now = on_screen(window, spot);
      corner = {corner.x + at.x - now.x, corner.y + at.y - now.y};
    }
    const Spot placed = on_screen(window, spot);
    EXPECT_TRUE(placed.x == at.x && placed.y == at.y) << placed.x << "," << placed.y;
  }
};

// A site is approved in the prompt while the list is on screen: its row comes in above the
// others, and a click on the first row's "Удалить доступ" a quarter of a second later, meant for
// the site that was there, removes nothing. A deliberate click a second later removes the site
// approved, which the user has seen there by then.
TEST_F(SettingsPagesWithFourSitesAndAPrompt, AClickJustAfterAnApprovalRemovesNoSite) {
  open_window();
  const Picture top = picture();
  ASSERT_TRUE(scroll(10));
  const std::string approved = "https://a0.example";  // listed first
  testing::RawConnection connection(port_);
  const std::optional<std::string> prompt = ask(connection, approved);
  ASSERT_TRUE(prompt) << program_->err_so_far();
  xdotool({"windowactivate", "--sync", *prompt});
  std::this_thread::sleep_for(1s);  // the user reads it
  click_twice(*prompt, kPromptAllow, 250ms, kRemoveFirstSite);
  const auto clicked = std::chrono::steady_clock::now();
  const std::optional<testing::RawResponse> answer = connection.read_response(20s);
  ASSERT_TRUE(answer) << "the site was not answered\n" << program_->err_so_far();
  EXPECT_EQ(answer->status, 200) << answer->body;
  ASSERT_TRUE(all_taken(top));
  expect_sites({}, {approved, "https://a1.example", "https://a2.example"});

  ASSERT_TRUE(scroll(10));
  std::this_thread::sleep_until(clicked + 1s);
  click(kRemoveFirstSite);
  ASSERT_TRUE(all_taken(top));
  expect_sites({approved}, {"https://a1.example"});
  ASSERT_TRUE(scroll(10));
  picture("printing-sites-after-an-approval");
}

// The prompt comes up over the first row's "Удалить доступ", and the user double-clicks
// "Разрешить и запомнить": the first press approves the site and the prompt goes, the second falls
// on the row it covered, which the user never saw. The site is approved, and nothing is removed.
TEST_F(SettingsPagesWithFourSitesAndAPrompt, ADoubleClickOnAllowRemovesNoSiteOfTheRowBeneath) {
  open_window();
  const Picture top = picture();
  ASSERT_TRUE(scroll(10));
  struct Case {
    std::chrono::milliseconds gap;
    std::string site;  // listed after the four
  };
  const std::vector<Case> cases = {{120ms, "https://b1.example"}, {300ms, "https://b2.example"}};
  std::vector<std::string> kept = {"https://a1.example", "https://a2.example", "https://a3.example",
                                   "https://a4.example"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gap.count()) + " ms apart");
    const Spot row = on_screen(window_, kRemoveFirstSite);
    testing::RawConnection connection(port_);
    const std::optional<std::string> prompt = ask(connection, c.site);
    ASSERT_TRUE(prompt) << program_->err_so_far();
    move_so(*prompt, kPromptAllow, row);
    xdotool({"windowactivate", "--sync", *prompt});
    std::this_thread::sleep_for(1s);  // the user reads it
    xdotool({"mousemove", std::to_string(row.x), std::to_string(row.y), "click", "--repeat", "2",
             "--delay", std::to_string(c.gap.count()), "1"});
    ASSERT_TRUE(eventually([&] { return listed(c.site); })) << program_->err_so_far();
    ASSERT_TRUE(all_taken(top));
    kept.push_back(c.site);
    expect_sites({}, kept);
    ASSERT_TRUE(scroll(10));
  }
  picture("printing-sites-after-a-double-click-on-allow");
}

// The pointer comes back to the pixel it was at when it left the window, turns the wheel and leaves
// again, all while the program is too busy to read its input: the turn is taken where it was
// made, over the page, not where the pointer is by the time the program reads it.
TEST_F(SettingsPages, AWheelTurnReadLateIsTakenWhereThePointerCameBack) {
  open_window();
  const Picture top = picture();
  ASSERT_TRUE(scroll(10));  // the pointer leaves the page's middle
  program_->send_signal(SIGSTOP);
  wheel(-10);  // back at the page's middle, to the top, out again
  program_->send_signal(SIGCONT);
  EXPECT_TRUE(shows_again(top, kPageTitle));
}

// Another window passes over the pointer resting on a field: the next click there, at the pixel
// the pointer came back to, is a click on the field, which keeps the keyboard.
TEST_F(SettingsPages, AClickWhereThePointerCameBackKeepsTheField) {
  open_window();
  ASSERT_TRUE(scroll(10));
  const std::string x = std::to_string(kPortInput.x);
  const std::string y = std::to_string(kPortInput.y);
  ASSERT_TRUE(changes(kPortText, [&] {
    xdotool({"mousemove", "--window", window_, x, y, "click", "1"});
  }));
  select_all();
  ASSERT_TRUE(eventually([&] { return picture().shows(kSelectedText, kPortText); }))
      << program_->err_so_far();
  ASSERT_TRUE(changes(kPortText, [&] { type("1"); }));

  // A small window over the pointer, which stays where it is, and gone again.
  testing::RunningProgram passing(
      "/usr/bin/xmessage",
      {"-geometry",
       "240x80+" + std::to_string(kPortInput.x - 100) + "+" + std::to_string(kPortInput.y - 40),
       "passing by"},
      desktop_.env());
  ASSERT_TRUE(desktop_.wait_for_window("^xmessage$", 20s));
  passing.send_signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return desktop_.visible_windows("^xmessage$").empty(); }));

  xdotool({"click", "1"});
  EXPECT_TRUE(changes(kPortText, [&] { type("2"); }));
  // The field still has the keyboard: Ctrl+A selects its text. The change above could also be the
  // field letting go of the keyboard, drawn late.
  select_all();
  EXPECT_TRUE(eventually([&] { return picture().shows(kSelectedText, kPortText); }))
      << program_->err_so_far();
}

// Two copies of the program on one state folder, as a user who starts it twice has them: the first
// serves the local API and asks about sites in its prompt; the second finds the port busy, opens
// its window by itself and lists the sites there. Each changes the approved sites in its own way.
class SettingsPagesOfTwoCopies : public SettingsPages {
 protected:
  void SetUp() override {
    SettingsPages::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(eventually([&] { return !testing::connection_refused(port_); }))
        << program_->err_so_far();
    other_ = start(env_);
    ASSERT_TRUE(other_->wait_for_err("Локальный API: Порт " + std::to_string(port_), 60s))
        << other_->err_so_far();
    auto window = desktop_.wait_for_window("^Plomix\\.tray$", 60s);
    ASSERT_TRUE(window) << other_->err_so_far();
    place_window(*window, *other_);
  }

  // A page of `origin` asks the serving copy for its printers; the answer is read in the
  // background, as it may wait for the prompt.
  std::future<std::optional<testing::RawResponse>> ask_for_printers(const std::string& origin) {
    testing::RawConnection* connection =
        connections_.emplace_back(std::make_unique<testing::RawConnection>(port_)).get();
    connection->send(testing::make_request(
        "GET", "/v1/printers",
        {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Origin", origin}}));
    return std::async(std::launch::async, [connection] { return connection->read_response(90s); });
  }

  // The answer of a page that may be asked about: when the serving copy's prompt comes, a user
  // reads it and clicks at `button_x` on its row of buttons (again while no answer came: a
  // click that reaches the window before it is drawn is lost).
  std::optional<testing::RawResponse> answer_through_prompt(
      int button_x, std::future<std::optional<testing::RawResponse>>& answer) {
    const auto answered = [&] { return answer.wait_for(0s) == std::future_status::ready; };
    (void)eventually(
        [&] { return answered() || !desktop_.visible_windows("^Разрешение печати").empty(); });
    for (int attempt = 0; attempt < 5 && !answered(); ++attempt) {
      const auto prompt = desktop_.wait_for_window("^Разрешение печати", 0ms);
      if (!prompt)
        break;
      std::this_thread::sleep_for(1s);  // the user reads the prompt
      xdotool({"mousemove", "--window", *prompt, std::to_string(button_x), "190", "click", "1"});
      (void)answer.wait_for(2s);
    }
    if (answer.wait_for(20s) != std::future_status::ready)
      return std::nullopt;
    return answer.get();
  }

  // `origin` asks the serving copy and is allowed in its prompt.
  void approve_in_the_serving_copy(const std::string& origin) {
    auto answer = ask_for_printers(origin);
    const auto response = answer_through_prompt(100, answer);
    ASSERT_TRUE(response) << program_->err_so_far();
    EXPECT_EQ(response->status, 200) << response->body;
  }

  // The first row of the other copy's list, the service's own origin, is removed there.
  void remove_the_service_in_the_other_copy() {
    ASSERT_TRUE(scroll(10));
    std::this_thread::sleep_for(1s);  // the user reads the list
    click(kRevokeFirstSite);
    ASSERT_TRUE(eventually([&] {
      const auto file = dir_ / "print-origins.json";
      return std::filesystem::exists(file) &&
             testing::read_file(file).find('"' + config::default_service_origin() + '"') !=
                 std::string::npos;
    })) << other_->err_so_far();
  }

  // The file holds both changes, and the serving copy asks about the removed service's origin
  // again (a refusal in its prompt answers 403) instead of admitting it.
  void expect_both_changes() {
    const std::string own = config::default_service_origin();
    EXPECT_EQ(testing::read_file(dir_ / "print-origins.json"),
              domains::stored_origins_text({kShop1}, {own}));
    auto answer = ask_for_printers(own);
    const auto response = answer_through_prompt(300, answer);
    ASSERT_TRUE(response) << program_->err_so_far();
    EXPECT_EQ(response->status, 403) << response->body;
  }

  const std::string kShop1 = "https://shop1.example";
  std::unique_ptr<testing::RunningProgram> other_;
  std::vector<std::unique_ptr<testing::RawConnection>> connections_;
};

TEST_F(SettingsPagesOfTwoCopies, AnApprovalInOneCopyOutlivesARemovalInTheOther) {
  approve_in_the_serving_copy(kShop1);
  remove_the_service_in_the_other_copy();
  expect_both_changes();
}

TEST_F(SettingsPagesOfTwoCopies, ARemovalInOneCopyOutlivesAnApprovalInTheOther) {
  remove_the_service_in_the_other_copy();
  approve_in_the_serving_copy(kShop1);
  expect_both_changes();
}

}  // namespace
}  // namespace plomix
