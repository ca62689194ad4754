// The settings window's pages driven by real input events: plomix-tray in window mode on the test
// run's display, Secret Service and CUPS, against the fake service. One road from a two-factor
// login to a revoked site, each step checked where the program leaves its traces (the fake's
// records, the keyring, config.json, the local API).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/session.hpp"
#include "config/config.hpp"
#include "support/fake_service.hpp"
#include "support/program.hpp"
#include "support/raw_http.hpp"
#include "support/secret_tool.hpp"
#include "support/seller_account.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

const std::string kGatewayId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kInn = plomix::testing::SELLER_INN;

// Where the pages put what the road uses, in window points from the top left of the client area
// (760 x 800, no window manager, the fonts of the program).
struct Spot {
  int x;
  int y;
};
constexpr Spot kPrintingTab{81, 117};
constexpr Spot kTokensTab{229, 117};
constexpr Spot kLogin{380, 370};
constexpr Spot kPassword{380, 438};
constexpr Spot kCode{380, 506};
constexpr Spot kRefreshCrpt{61, 448};
constexpr Spot kGatewayName{270, 320};
constexpr Spot kGatewayOrganization{270, 356};
constexpr Spot kFirstOrganization{140, 378};
constexpr Spot kRecordingPrinter{37, 558};  // plomix-rec-1 in the test run's CUPS
constexpr Spot kGatewaySwitch{37, 774};
// After ten notches of the mouse wheel on the page Печать.
constexpr Spot kPortInput{194, 245};
constexpr Spot kApplyPort{312, 249};
constexpr Spot kRevokeFirstSite{209, 394};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class SettingsPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PLOMIX_TEST_ROOT"))
      GTEST_SKIP() << "needs the display and keyring of scripts/test-env";
    port_ = testing::free_port();
    Config config;
    config.local_port = port_;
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

    watcher_ = std::make_unique<testing::RunningProgram>(
        "/usr/bin/python3", std::vector<std::string>{std::string(PLOMIX_SOURCE_DIR) +
                                                     "/tests/fakes/status_notifier_watcher.py"});
    ASSERT_TRUE(watcher_->wait_for_err("watching", 10s)) << watcher_->err_so_far();

    testing::EnvChanges env = service_.environment();
    env["PLOMIX_TRAY_CONFIG_PATH"] = config_file().string();
    env["XDG_DATA_HOME"] = (dir_ / "data").string();
    program_ = std::make_unique<testing::RunningProgram>(testing::built_program("plomix-tray"),
                                                         std::vector<std::string>{}, env);
  }

  [[nodiscard]] std::filesystem::path config_file() const { return dir_ / "config.json"; }
  [[nodiscard]] std::optional<Config> saved() const {
    auto loaded = Config::parse(testing::read_file(config_file()));
    return loaded ? std::optional(*loaded) : std::nullopt;
  }

  testing::ProgramResult tool(const std::string& program, const std::vector<std::string>& args) {
    return testing::run_program(program, args, {}, 20s);
  }

  // Opens the settings window as a left click on the tray icon does.
  void open_window() {
    std::string item;
    ASSERT_TRUE(eventually([&] {
      auto listed =
          tool("/usr/bin/gdbus",
               {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
      const auto start = listed.out.find("':");
      if (start == std::string::npos)
        return false;
      item = listed.out.substr(start + 1, listed.out.find_first_of("/'", start + 2) - start - 1);
      return true;
    })) << program_->err_so_far();
    tool("/usr/bin/gdbus",
         {"call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem", "--method",
          "org.kde.StatusNotifierItem.Activate", "--", "0", "0"});
    auto found = tool("/usr/bin/xdotool",
                      {"search", "--sync", "--onlyvisible", "--name", "^Plomix\\.tray$"});
    window_ = found.out.substr(0, found.out.find('\n'));
    ASSERT_FALSE(window_.empty()) << program_->err_so_far();
    tool("/usr/bin/xdotool", {"windowmove", window_, "0", "0"});
    tool("/usr/bin/xdotool", {"windowsize", window_, "760", "800"});
    std::this_thread::sleep_for(500ms);
  }

  // The button is held for a moment, as a hand does: the toolkit reads the mouse once per frame,
  // so a press and release within one frame would be no click at all.
  void click(Spot spot) {
    tool("/usr/bin/xdotool",
         {"mousemove", std::to_string(spot.x), std::to_string(spot.y), "mousedown", "1"});
    std::this_thread::sleep_for(150ms);
    tool("/usr/bin/xdotool", {"mouseup", "1"});
    std::this_thread::sleep_for(300ms);
  }
  void type(const std::string& text) { tool("/usr/bin/xdotool", {"type", "--delay", "20", text}); }
  void select_all() {
    tool("/usr/bin/xdotool", {"keydown", "ctrl", "keydown", "a"});
    std::this_thread::sleep_for(150ms);
    tool("/usr/bin/xdotool", {"keyup", "a", "keyup", "ctrl"});
  }
  // Held for a moment, as a hand presses it: the toolkit reads the keys once per frame.
  void press_enter() {
    tool("/usr/bin/xdotool", {"keydown", "Return"});
    std::this_thread::sleep_for(150ms);
    tool("/usr/bin/xdotool", {"keyup", "Return"});
  }

  // With PLOMIX_SCREENSHOT_DIR set (scripts/screenshots sets it), the window as it is now, saved
  // there as `name`.png.
  void picture(const std::string& name) {
    const char* folder = std::getenv("PLOMIX_SCREENSHOT_DIR");
    if (!folder)
      return;
    std::this_thread::sleep_for(700ms);
    tool("/usr/bin/import", {"-window", window_, std::string(folder) + "/" + name + ".png"});
  }

  // Turns the mouse wheel over the page, `notches` steps towards its end (negative: its top).
  void scroll(int notches) {
    tool("/usr/bin/xdotool", {"mousemove", "380", "500"});
    for (int i = 0; i < std::abs(notches); ++i)
      tool("/usr/bin/xdotool", {"click", notches > 0 ? "5" : "4"});
    std::this_thread::sleep_for(500ms);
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
  std::unique_ptr<testing::RunningProgram> watcher_;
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
  picture("background-logged-out");
  click(kLogin);
  type("seller");
  click(kPassword);
  type("secret");
  press_enter();
  ASSERT_TRUE(eventually([&] { return requests_to("/auth/jwt/login") == 1; }));
  std::this_thread::sleep_for(700ms);
  picture("background-two-factor");
  click(kCode);
  type("123456");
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
  EXPECT_TRUE(testing::secret_tool_lookup(std::string(auth::CREDENTIAL_SERVICE), "jwt-session"));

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
  scroll(6);
  picture("background-logged-in-tokens");
  scroll(-20);

  // Registration as a print gateway.
  click(kPrintingTab);
  click(kGatewayName);
  type("Sklad 1");
  click(kGatewayOrganization);
  click(kFirstOrganization);
  click(kRecordingPrinter);
  ASSERT_TRUE(eventually([&] {
    auto config = saved();
    return config && config->remote_print.organization_id == 42 &&
           config->remote_print.name == "Sklad 1" && !config->remote_print.printers.empty();
  })) << testing::read_file(config_file());
  click(kGatewaySwitch);
  ASSERT_TRUE(eventually([&] {
    auto config = saved();
    return config && config->remote_print.enabled;
  })) << testing::read_file(config_file())
      << program_->err_so_far();
  const RemotePrintConfig section = saved()->remote_print;
  EXPECT_EQ(section.gateway_id, kGatewayId);
  EXPECT_EQ(section.client_id, 3U);
  EXPECT_EQ(section.user_id, 7U);
  EXPECT_EQ(section.printers, std::vector<std::string>{"plomix-rec-1"});
  EXPECT_EQ(testing::secret_tool_lookup(std::string(auth::CREDENTIAL_SERVICE),
                                        "print-gateway:" + kGatewayId),
            "s3cret");
  EXPECT_EQ(requests_to("/sb07/api/print-gateways"), 1U);
  picture("printing-logged-in");

  // A new port: the local API answers there, and config.json holds it.
  scroll(10);
  const std::uint16_t new_port = testing::free_port();
  click(kPortInput);
  select_all();
  type(std::to_string(new_port));
  click(kApplyPort);
  ASSERT_TRUE(eventually([&] {
    auto config = saved();
    return config && config->local_port == new_port;
  })) << testing::read_file(config_file());
  const auto health = testing::round_trip(
      new_port, testing::make_request("GET", "/v1/health",
                                      {{"Host", "127.0.0.1:" + std::to_string(new_port)}}));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(eventually([&] { return testing::connection_refused(port_); }));

  // Revoking the service's own origin is stored in print-origins.json.
  click(kRevokeFirstSite);
  ASSERT_TRUE(eventually([&] {
    const auto file = dir_ / "print-origins.json";
    return std::filesystem::exists(file) &&
           testing::read_file(file).find("revoked_defaults\": [\n    \"" +
                                         config::default_service_origin()) != std::string::npos;
  }));
}

}  // namespace
}  // namespace plomix
