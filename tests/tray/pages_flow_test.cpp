// The pages' actions against the real parts of the program: the window's own jobs on the runtime,
// the session manager on the fake service, the Secret Service, the certificate helper over a store
// made here, the configuration file and the local server. Only the toolkit is left out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "domains/domain_approvals.hpp"
#include "gateway_ui/resume.hpp"
#include "support/manager_fixture.hpp"
#include "support/raw_http.hpp"
#include "support/seller_account.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/tray_fixture.hpp"
#include "token_activity/token_activity.hpp"
#include "tray/page_actions.hpp"
#include "tray/settings_save.hpp"

namespace plomix::tray {
namespace {

using plomix::testing::Answer;

const std::string kGatewayId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// The INN of the served seller account. The certificate issued in the login test carries it, so
// the preselection can pair that certificate with organisation 42.
const std::string kInn = plomix::testing::SELLER_INN;

// Answers every request with 404, so any answer at all shows the server is listening on a port.
local_server::Handler not_found_router() {
  return [](local_server::Request) -> runtime::Task<local_server::Response> {
    local_server::Response response;
    response.status = 404;
    co_return response;
  };
}

class PagesFlow : public plomix::testing::ManagerOnFakeService {
 protected:
  // The base may skip the test, so the fixture stops early in that case. The configuration with
  // the fake service's auth base is written before the window is built, and the same value seeds
  // the watch channel, so the file and the channel start equal.
  void SetUp() override {
    ManagerOnFakeService::SetUp();
    if (IsSkipped())
      return;
    Config start;
    start.auth_base = auth_base();
    ASSERT_TRUE(start.save()) << "the configuration file of the test";
    auto [tx, rx] = runtime::watch_channel<Config>(start);
    config_rx_.emplace(std::move(rx));
    // Approvals live in the test directory, where the revoke test reads them back.
    auto approvals = domains::DomainApprovals::load_from(dir_ / "print-origins.json");
    ASSERT_TRUE(approvals.ok());
    auto server =
        std::make_unique<local_server::LocalServer>(runtime_->handle(), not_found_router());
    // The server is already listening on a free port when the window takes it, so the port test
    // has an old port to move away from.
    server->start(plomix::testing::bind_free_port(runtime_->handle()));
    SettingsApp::Parts parts{
        .runtime = runtime_->handle(),
        .auth = manager_,
        .config_tx = std::move(tx),
        .approvals = *approvals,
        .server = std::move(server),
        .notification_icon = std::make_unique<testing::FakeTrayIcon>(),
        .jobs = runtime_jobs(runtime_->handle(), manager_, RepaintHandle{}),
        .success_revision = [] { return std::uint64_t{0}; },
        .logo = {},
        .login_logo = {},
    };
    app_ = std::make_unique<SettingsApp>(std::move(parts));

    // The seller account's routes are served after the window exists and before any test logs in.
    plomix::testing::serve_seller_account(service_);
  }

  // A job of the window may still run when the test ends (the support report, started after a
  // port change, reads the environment for its child processes): the runtime's shutdown waits for
  // it here, before the members put the environment back.
  void TearDown() override {
    app_.reset();
    runtime_->shutdown();
    ManagerOnFakeService::TearDown();
  }

  // Frames of the window's logic until `done` holds (at most 10 s).
  bool run_until(const std::function<bool()>& done) {
    // Each pass runs one frame of the window's logic, which takes in results of finished jobs,
    // then sleeps 10 ms. False means the deadline passed with the condition still unmet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      app_->logic(ctx_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Reads the configuration file afresh, so it shows only what the window actually wrote.
  // published reads the latest value on the watch channel.
  [[nodiscard]] Config saved() const { return *Config::load_from(dir_ / "config.json"); }
  [[nodiscard]] Config published() const { return *config_rx_->borrow(); }

  plomix::testing::TempDir dir_;
  // As members, these are set before SetUp and put back only after TearDown. dir_ is declared
  // first, so the directory exists when they are built.
  plomix::testing::ScopedEnv config_path_{"PLOMIX_TRAY_CONFIG_PATH",
                                          (dir_ / "config.json").c_str()};
  plomix::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "data").c_str()};
  plomix::testing::TestPki pki_;
  // Optional because the receiver is made only in SetUp, together with its sender.
  std::optional<runtime::WatchReceiver<Config>> config_rx_;
  testing::RecordingContext ctx_;
  std::unique_ptr<SettingsApp> app_;
};

TEST_F(PagesFlow, LoginWithACodeLoadsTheListsAndPreselectsTheCertificate) {
  // A leaf with the seller's INN, written with its intermediate and key into the certificate store
  // under the test's XDG_DATA_HOME, so the helper finds it.
  const auto leaf =
      pki_.issue({{{"C", "RU"}, {"INN", kInn}, {"CN", "Ромашка"}}, plomix::testing::KeyKind::Ec});
  plomix::testing::write_file(plomix::testing::store_folder_in(dir_ / "data") / "romashka.pem",
                              leaf.certificate_pem + pki_.intermediate_pem() + leaf.key_pem);
  // The first login answer asks for a code and the second gives tokens, so the two submissions
  // below take one answer each.
  service_.set_route("POST", "/auth/jwt/login",
                     {Answer::json(401, R"({"error":"2fa_required"})"),
                      plomix::testing::token_answer("tok", "ref")});

  SettingsApp& app = *app_;
  app.login = "seller";
  app.password = "secret";
  submit_login(app);
  ASSERT_TRUE(run_until([&] { return !app.auth_busy; }));
  EXPECT_TRUE(app.two_factor_required);
  EXPECT_EQ(app.auth_message, "Введите код двухфакторной аутентификации");
  EXPECT_NE(app.logged_in, true);

  // The second submission sends the code together with the same login and password, as the second
  // request body shows.
  app.two_factor_code = "123456";
  submit_login(app);
  ASSERT_TRUE(run_until([&] { return !app.auth_busy && !app.loading; }));
  EXPECT_EQ(app.logged_in, true);
  EXPECT_EQ(app.status, "Вход выполнен");
  EXPECT_TRUE(app.password.empty());
  const auto sent = requests_to("/auth/jwt/login");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].body, R"({"login":"seller","password":"secret","code":"123456"})");

  ASSERT_NE(app.organizations.list(), nullptr) << *app.organizations.failure();
  ASSERT_NE(app.certificates.list(), nullptr) << *app.certificates.failure();
  ASSERT_EQ(app.config.organizations.size(), 1U);
  // Organisation 42 comes from the served seller account, and its certificate was preselected from
  // the store made above.
  EXPECT_EQ(app.config.organizations[0].id, 42U);
  EXPECT_EQ(app.config.organizations[0].certificate_thumbprint, leaf.thumbprint);

  // Switching the Chestny ZNAK refresh on applies in the same frame.
  app.config.organizations[0].refresh_crpt = true;
  save_settings_step(app, false);
  EXPECT_EQ(app.status, SAVED_WITH_REFRESH);
  EXPECT_EQ(saved().organizations, app.config.organizations);
  EXPECT_EQ(published().organizations, app.config.organizations);

  // "Получить токен Честный знак сейчас": the challenge is signed with the chosen certificate and
  // the token panel's history holds the service's date of the token.
  service_.set_route("POST", "/sb07/api/client/getAuthData",
                     Answer::json(200, R"({"data":"challenge","uuid":"u-1"})"));
  service_.set_route("POST", "/sb07/api/client/getAuthToken",
                     Answer::json(200, R"({"tokenCreatedDate":"2026-12-16T08:00:00Z"})"));
  app.status.clear();
  fetch_token(app, {app.config.organizations[0], TokenKind::ChestnyZnak});
  ASSERT_TRUE(run_until([&] { return !app.status.empty(); }));
  EXPECT_EQ(app.status, "Честный знак: токен организации 42 получен");
  // The Unix seconds of the tokenCreatedDate that the route returns, so the history holds the
  // service's time rather than the local clock.
  EXPECT_EQ(token_activity::snapshot(42, false).last_success_at, 1'797'408'000U);
  const auto asked = requests_to("/sb07/api/client/getAuthToken");
  ASSERT_EQ(asked.size(), 1U);
  // isSuz=false matches the ChestnyZnak kind that was asked for.
  EXPECT_EQ(asked[0].query, "organizationId=42&isSuz=false");
}

TEST_F(PagesFlow, AServiceThatIsDownDuringLoginLeavesTheFormAsTyped) {
  // Every request to the service's host fails to connect.
  service_.set_host_mode(service_.domain(), plomix::testing::HostMode::Unreachable);
  SettingsApp& app = *app_;
  app.login = "seller";
  app.password = "secret";
  submit_login(app);
  ASSERT_TRUE(run_until([&] { return !app.auth_busy; }));
  EXPECT_NE(app.logged_in, true);
  EXPECT_FALSE(app.auth_message.empty());
  EXPECT_EQ(app.login, "seller");
  EXPECT_EQ(app.password, "secret");
  // The failure is journalled once under Авторизация, with exactly the text the form shows.
  EXPECT_EQ(journal("Авторизация"), std::vector<std::string>{app.auth_message});
  // No session reached the keyring, and the configuration was not changed apart from the channel.
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(saved(), published());
}

TEST_F(PagesFlow, ARegisteredGatewayIsSwitchedOnOnlyForItsOwnAccount) {
  service_.set_route("POST", "/auth/jwt/login", plomix::testing::token_answer("tok", "ref"));
  SettingsApp& app = *app_;
  app.login = "seller";
  app.password = "secret";
  submit_login(app);
  ASSERT_TRUE(run_until([&] { return app.logged_in == true && !app.loading; }));

  RemotePrintConfig section;
  section.gateway_id = kGatewayId;
  section.organization_id = 42;
  section.name = "Склад";
  section.printers = {"Zebra"};
  section.client_id = 4;  // registered by another account of the service
  section.user_id = 7;
  app.config.remote_print = section;
  act_on_gateway(app, gateway_ui::GatewayAction::Resume);
  ASSERT_TRUE(run_until([&] { return !app.gateway_busy; }));
  // The logged-in seller belongs to client 3, as the registration test below shows, so client 4 is
  // refused and the switch stays off in memory and in the file.
  EXPECT_EQ(app.gateway_error, gateway_ui::OTHER_ACCOUNT);
  EXPECT_FALSE(app.config.remote_print.enabled);
  EXPECT_FALSE(saved().remote_print.enabled);

  // With the seller's own client, Resume switches the section on and both saves and publishes it.
  app.config.remote_print.client_id = 3;
  act_on_gateway(app, gateway_ui::GatewayAction::Resume);
  ASSERT_TRUE(run_until([&] { return !app.gateway_busy; }));
  EXPECT_TRUE(app.gateway_error.empty());
  EXPECT_TRUE(app.config.remote_print.enabled);
  EXPECT_TRUE(saved().remote_print.enabled);
  EXPECT_TRUE(published().remote_print.enabled);
}

TEST_F(PagesFlow, RegistrationKeepsTheSecretInTheKeyringAndTheSectionInTheFile) {
  service_.set_route("POST", "/auth/jwt/login", plomix::testing::token_answer("tok", "ref"));
  const std::string registration = "/sb07/api/print-gateways";
  // The first registration answers 503. The second succeeds with an id and a secret.
  service_.set_route("POST", registration,
                     {Answer::text(503, "down"),
                      Answer::json(200, R"({"gateway":{"id":")" + kGatewayId +
                                            R"(","organizationId":42},"secret":"s3cret"})")});
  SettingsApp& app = *app_;
  app.login = "seller";
  app.password = "secret";
  submit_login(app);
  ASSERT_TRUE(run_until([&] { return app.logged_in == true && !app.loading; }));
  const Config before = saved();

  // The context comes from the window, with the printer list replaced so that Zebra is offered.
  gateway_ui::SectionContext context = gateway_section_context(app);
  context.printers = {"Zebra"};
  gateway_ui::SectionInput choices;
  choices.name = " Склад ";
  choices.chosen_organization = 42;
  choices.toggled_printers = {"Zebra"};
  // apply turns the choices into an action. The edit is saved with the name exactly as typed,
  // spaces included.
  act_on_gateway(app, gateway_ui::apply(app.config.remote_print, choices, context));
  EXPECT_EQ(saved().remote_print.name, " Склад ");

  gateway_ui::SectionInput tick;
  tick.switch_ticked = true;
  // The service is down: the text is shown, nothing of the section changes.
  act_on_gateway(app, gateway_ui::apply(app.config.remote_print, tick, context));
  EXPECT_TRUE(app.gateway_busy);
  ASSERT_TRUE(run_until([&] { return !app.gateway_busy; }));
  EXPECT_NE(app.gateway_error.find("HTTP 503"), std::string::npos) << app.gateway_error;
  EXPECT_FALSE(saved().remote_print.enabled);
  EXPECT_FALSE(saved().remote_print.gateway_id.has_value());

  // The same tick again, now reaching the successful answer.
  act_on_gateway(app, gateway_ui::apply(app.config.remote_print, tick, context));
  ASSERT_TRUE(run_until([&] { return !app.gateway_busy; }));
  EXPECT_TRUE(app.gateway_error.empty()) << app.gateway_error;
  const RemotePrintConfig section = saved().remote_print;
  EXPECT_TRUE(section.enabled);
  EXPECT_EQ(section.gateway_id, kGatewayId);
  // Client 3 and user 7 are the seller account's ids, taken from the session rather than from the
  // edit.
  EXPECT_EQ(section.client_id, 3U);
  EXPECT_EQ(section.user_id, 7U);
  EXPECT_EQ(section.name, " Склад ");
  EXPECT_EQ(published().remote_print, section);
  // Registration touches only the remote printing section.
  EXPECT_EQ(saved().organizations, before.organizations);
  const auto sent = requests_to(registration);
  ASSERT_EQ(sent.size(), 2U);
  // The request carries the trimmed name, while the file keeps the typed one.
  EXPECT_EQ(sent[1].body, R"({"name":"Склад","organizationId":42,"printers":["Zebra"]})");
  // The secret is kept in the Secret Service under the gateway's id, not in the configuration
  // file.
  EXPECT_EQ(plomix::testing::secret_tool_lookup(service_name_, "print-gateway:" + kGatewayId),
            "s3cret");
}

TEST_F(PagesFlow, ThePortJobMovesTheLocalServerAndSavesThePort) {
  SettingsApp& app = *app_;
  // The port the server took in SetUp.
  const std::uint16_t old_port = *app.server->status().port;
  const std::uint16_t new_port = plomix::testing::free_port();
  app.port_text = std::to_string(new_port);
  apply_port_click(app);
  ASSERT_TRUE(run_until([&] { return !app.port_busy; }));
  EXPECT_TRUE(app.port_message.empty()) << app.port_message;
  EXPECT_EQ(app.server->status().port, new_port);
  EXPECT_EQ(saved().local_port, new_port);
  EXPECT_EQ(published().local_port, new_port);
  // The always-404 router answering on the new port shows that the moved server took it.
  const auto answer = plomix::testing::round_trip(
      new_port, plomix::testing::make_request("GET", "/v1/health",
                                              {{"Host", "127.0.0.1:" + std::to_string(new_port)}}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  // The old listener is closed after the move, so connections are refused there within the
  // deadline.
  EXPECT_TRUE(run_until([&] { return plomix::testing::connection_refused(old_port); }));

  // A port held by another program: the text names it and nothing moves.
  local_server::Listener holder = plomix::testing::bind_free_port(runtime_->handle());
  app.port_text = std::to_string(holder.port());
  apply_port_click(app);
  ASSERT_TRUE(run_until([&] { return !app.port_busy; }));
  EXPECT_FALSE(app.port_message.empty());
  EXPECT_EQ(app.server->status().port, new_port);
  EXPECT_EQ(saved().local_port, new_port);
}

TEST_F(PagesFlow, RevokingTheServiceOriginIsStored) {
  SettingsApp& app = *app_;
  revoke_site(app, config::default_service_origin());
  EXPECT_TRUE(app.approvals->approved_origins().empty());
  const std::string file = plomix::testing::read_file(dir_ / "print-origins.json");
  // The file still names the origin while a reload approves none, so the revocation itself is
  // stored.
  EXPECT_NE(file.find(config::default_service_origin()), std::string::npos) << file;
  auto reloaded = domains::DomainApprovals::load_from(dir_ / "print-origins.json");
  ASSERT_TRUE(reloaded.ok());
  EXPECT_TRUE((*reloaded)->approved_origins().empty());
}

}  // namespace
}  // namespace plomix::tray
