// What the controls of the pages Печать and Честный знак и СУЗ do to the window's state, without a
// window: the window's real configuration file, sites store and local server, recorded jobs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "support/tray_fixture.hpp"
#include "tray/page_actions.hpp"
#include "tray/page_fixtures.hpp"
#include "tray/port_text.hpp"
#include "tray/settings_save.hpp"

namespace plomix::tray {
namespace {

using testing::RecordingContext;
using testing::StartedJob;
using testing::TrayFixture;
using Names = std::vector<std::string>;

// The id a successful registration hands back in these tests, so the registered section can be
// compared whole.
const std::string kGatewayId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Sends the result on the window's event channel as a finished job would, then runs one frame so
// the result is applied before the test reads the state.
void deliver(TrayFixture& f, RecordingContext& ctx, ResultEvent event) {
  EXPECT_TRUE(f.app().events_tx.send(std::move(event)));
  f.frame(ctx);
}

// Logged in, with both lists loaded and the jobs started so far forgotten.
void log_in_with_lists(TrayFixture& f, RecordingContext& ctx) {
  deliver(f, ctx, ResultEvent::Login{LoginOutcome::LoggedIn});
  // Read after the login has been applied, so both lists carry the generation current at that
  // point.
  const std::uint64_t generation = f.app().choices_generation;
  // Organisation 1 has INN 111 and a СУЗ link, organisation 2 has INN 222 and none. The only
  // certificate carries INN 111, so it can pair only with organisation 1.
  deliver(
      f, ctx,
      ResultEvent::Organizations{std::vector{plomix::testing::loaded_organization(1, "111", "oms"),
                                             plomix::testing::loaded_organization(2, "222")},
                                 generation});
  deliver(
      f, ctx,
      ResultEvent::Certificates{
          std::vector{plomix::testing::certificate(plomix::testing::kThumbA, "111")}, generation});
  // Forgets the jobs started by the login and list loading, so each test sees only the jobs it
  // causes.
  f.take_job_names();
}

// The choices a registration needs, typed into the edited section.
void choose_gateway(SettingsApp& app) {
  // Organisation, computer name and at least one printer are the three choices the refusal text
  // asks for.
  app.config.remote_print.organization_id = 1;
  app.config.remote_print.name = "Склад";
  app.config.remote_print.printers = {"Zebra"};
}

// Counts the recent diagnostics error lines that contain the text, so a test can compare the count
// before and after an action.
size_t journal_lines_with(std::string_view text) {
  const auto lines = diagnostics::recent_errors();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

TEST(PrintingPageGateway, RegistrationStartsOnlyWithCompleteChoices) {
  TrayFixture f;
  RecordingContext ctx;
  log_in_with_lists(f, ctx);
  SettingsApp& app = f.app();

  // Without the choices, the action only sets the text: no job starts, nothing is busy and the
  // gateway generation stays 0.
  act_on_gateway(app, gateway_ui::GatewayAction::RegisterAgain);
  EXPECT_EQ(app.gateway_error,
            "Выберите организацию, имя компьютера и принтеры для удалённой печати");
  EXPECT_FALSE(app.gateway_busy);
  EXPECT_EQ(app.gateway_generation, 0U);
  EXPECT_TRUE(f.take_job_names().empty());

  choose_gateway(app);
  // With the choices, the first registration job gets generation 1. The result delivered below
  // carries the same 1, so it is taken.
  act_on_gateway(app, gateway_ui::GatewayAction::RegisterAgain);
  EXPECT_TRUE(app.gateway_busy);
  EXPECT_EQ(app.gateway_generation, 1U);
  EXPECT_EQ(f.jobs().started.back(), (StartedJob{"register_gateway", 1}));
  // The old text stays until the result arrives.
  EXPECT_FALSE(app.gateway_error.empty());

  // The result is the edited section plus the ids and the switched-on flag that a registration
  // yields. On arrival it is both published and written to the file.
  RemotePrintConfig registered = app.config.remote_print;
  registered.gateway_id = kGatewayId;
  registered.client_id = 11;
  registered.user_id = 12;
  registered.enabled = true;
  deliver(f, ctx, ResultEvent::GatewayRegistered{registered, 1});
  EXPECT_FALSE(app.gateway_busy);
  EXPECT_TRUE(app.gateway_error.empty());
  EXPECT_EQ(f.published().remote_print, registered);
  EXPECT_EQ(f.saved().remote_print, registered);
}

TEST(PrintingPageGateway, EveryEditIsSavedAndARefusedSaveKeepsTheEdit) {
  TrayFixture f;
  RecordingContext ctx;
  log_in_with_lists(f, ctx);
  SettingsApp& app = f.app();
  choose_gateway(app);
  // A plain edit is saved at once, with no job.
  act_on_gateway(app, gateway_ui::GatewayAction::Changed);
  EXPECT_EQ(f.saved().remote_print, app.config.remote_print);

  // An enabled gateway whose last printer is unticked: refused, shown, nothing saved.
  RemotePrintConfig enabled = app.config.remote_print;
  enabled.gateway_id = kGatewayId;
  enabled.client_id = 11;
  enabled.user_id = 12;
  enabled.enabled = true;
  app.config.remote_print = enabled;
  act_on_gateway(app, gateway_ui::GatewayAction::Changed);
  ASSERT_EQ(f.saved().remote_print, enabled);
  // Clearing the printers of an enabled gateway fails the same check as registration. The file and
  // the published configuration keep the enabled copy, while the edited copy keeps the empty list.
  app.config.remote_print.printers.clear();
  act_on_gateway(app, gateway_ui::GatewayAction::Changed);
  EXPECT_EQ(app.gateway_error,
            "Выберите организацию, имя компьютера и принтеры для удалённой печати");
  EXPECT_EQ(f.saved().remote_print, enabled);
  EXPECT_EQ(f.published().remote_print, enabled);
  EXPECT_TRUE(app.config.remote_print.printers.empty());

  // A valid edit clears the shown refusal and is saved again.
  app.config.remote_print.printers = {"Godex"};
  act_on_gateway(app, gateway_ui::GatewayAction::Changed);
  EXPECT_TRUE(app.gateway_error.empty());
  EXPECT_EQ(f.saved().remote_print.printers, (std::vector<std::string>{"Godex"}));
}

TEST(PrintingPageGateway, SwitchingARegisteredGatewayOnAgainWaitsForTheAccountCheck) {
  TrayFixture f;
  RecordingContext ctx;
  log_in_with_lists(f, ctx);
  SettingsApp& app = f.app();
  choose_gateway(app);
  app.config.remote_print.gateway_id = kGatewayId;
  app.config.remote_print.client_id = 11;
  app.config.remote_print.user_id = 12;
  // The registered but switched-off section, used to check that Resume writes it unchanged before
  // the account check answers.
  const RemotePrintConfig off = app.config.remote_print;

  // Resume starts a job with generation 1 and leaves the switch off until a result comes back.
  act_on_gateway(app, gateway_ui::GatewayAction::Resume);
  EXPECT_TRUE(app.gateway_busy);
  EXPECT_EQ(f.jobs().started.back(), (StartedJob{"resume_gateway", 1}));
  EXPECT_EQ(f.saved().remote_print, off);  // saved as it was: still off
  EXPECT_FALSE(f.published().remote_print.enabled);

  // Another account is logged in: the refusal is shown and remote printing stays off.
  deliver(f, ctx,
          ResultEvent::GatewayRegistered{fail("Войдите в аккаунт, к которому привязан шлюз печати"),
                                         1});
  // A failure carrying the job's generation ends the busy state, shows its text, and keeps the
  // section off both in memory and in the file.
  EXPECT_FALSE(app.gateway_busy);
  EXPECT_EQ(app.gateway_error, "Войдите в аккаунт, к которому привязан шлюз печати");
  EXPECT_FALSE(app.config.remote_print.enabled);
  EXPECT_FALSE(f.saved().remote_print.enabled);
}

TEST(PrintingPagePort, ApplyChecksTheTextAndStartsAJobOnlyForAnotherPort) {
  TrayFixture f;
  SettingsApp& app = f.app();
  // The server listens on a free port, so the texts below can name that port or another one.
  f.server->start(plomix::testing::bind_free_port(f.runtime.handle()));
  const auto listening = app.server->status().port;
  ASSERT_TRUE(listening.has_value());

  // Empty, lone sign, negative, padded, zero, above 65535 and non-numeric texts are all refused
  // before any job starts.
  for (const std::string bad : {"", "+", "-1", " 8080", "8080 ", "0", "65536", "80a"}) {
    app.port_text = bad;
    apply_port_click(app);
    EXPECT_EQ(app.port_message, PORT_TEXT_INVALID) << '"' << bad << '"';
    EXPECT_FALSE(app.port_busy);
  }
  EXPECT_TRUE(f.take_job_names().empty());

  // A leading plus is accepted. The number names the port already listening, so nothing starts and
  // the message is cleared.
  app.port_text = "+" + std::to_string(*listening);
  apply_port_click(app);
  EXPECT_TRUE(app.port_message.empty());
  EXPECT_TRUE(f.take_job_names().empty());

  app.port_message = "old";
  // Leading zeros are read as 80, which differs from the listening port. A job starts with 80, and
  // the old message is cleared at the click.
  app.port_text = "0080";
  apply_port_click(app);
  EXPECT_TRUE(app.port_busy);
  EXPECT_TRUE(app.port_message.empty());
  EXPECT_EQ(f.jobs().started.back(), (StartedJob{"apply_port", 80}));
  // The edited and the saved port change only with the job's result.
  EXPECT_EQ(f.saved().local_port, app.config.local_port);
}

TEST(PrintingPagePort, AServerStoppedOnAnErrorBindsTheSamePortAgain) {
  TrayFixture f;
  SettingsApp& app = f.app();
  // The server was never started, so it reports no port. The click then starts the job with the
  // configured port, whatever the text holds.
  ASSERT_FALSE(app.server->status().port.has_value());
  apply_port_click(app);
  EXPECT_EQ(f.jobs().started.back(), (StartedJob{"apply_port", app.config.local_port}));
}

TEST(PrintingPageSites, RevokeRemovesTheOriginAtOnce) {
  TrayFixture f;
  SettingsApp& app = f.app();
  // The fixture starts with only the default service origin approved.
  const std::string service = config::default_service_origin();
  ASSERT_EQ(app.approvals->approved_origins(), (std::vector<std::string>{service}));
  revoke_site(app, service);
  EXPECT_TRUE(app.approvals->approved_origins().empty());
  EXPECT_TRUE(app.prompt_error.empty());
}

TEST(PrintingPageAutostart, AChangeStartsOneJobAndClearsTheOldError) {
  TrayFixture f;
  SettingsApp& app = f.app();
  // Differs from the requested value, and an old error is present, so both effects of the change
  // can be seen.
  app.autostart = false;
  app.autostart_error = "старая ошибка";
  change_autostart(app, true);
  EXPECT_TRUE(app.autostart_saving);
  EXPECT_TRUE(app.autostart_error.empty());
  EXPECT_EQ(app.autostart, false);  // shown only once the job has answered
  // The second change arrives while the first is still saving and starts nothing, so only one
  // set_autostart job is recorded.
  change_autostart(app, false);
  EXPECT_EQ(f.take_job_names(), Names{"set_autostart"});
}

TEST(LoginForm, EditingWithdrawsTheCodeStepAndASubmissionStartsOneJob) {
  TrayFixture f;
  SettingsApp& app = f.app();
  app.two_factor_required = true;
  app.two_factor_code = "123";
  app.auth_message = "Введите код двухфакторной аутентификации";
  // Editing the login or password resets the code flag, the typed code and the prompt together.
  credentials_edited(app);
  EXPECT_FALSE(app.two_factor_required);
  EXPECT_TRUE(app.two_factor_code.empty());
  EXPECT_TRUE(app.auth_message.empty());

  app.auth_message = "Неверный логин или пароль Plomix";
  // The second submission finds the first still busy, so only one login job starts.
  submit_login(app);
  submit_login(app);
  EXPECT_TRUE(app.auth_busy);
  EXPECT_TRUE(app.auth_message.empty());
  EXPECT_EQ(f.take_job_names(), Names{"login"});

  // Logout shares the busy flag: nothing starts while the login runs.
  start_logout(app);
  EXPECT_TRUE(f.take_job_names().empty());
  app.auth_busy = false;
  start_logout(app);
  start_logout(app);
  EXPECT_EQ(f.take_job_names(), Names{"logout"});
}

TEST(LoginState, AResultOvertakenByALoginOrLogoutIsDropped) {
  TrayFixture f;
  RecordingContext ctx;
  SettingsApp& app = f.app();
  // The started job records the generation in force when the check began.
  app.check_auth();  // started while nobody is logged in
  const std::uint64_t before = f.jobs().started.back().generation;

  deliver(f, ctx, ResultEvent::Login{LoginOutcome::LoggedIn});
  deliver(f, ctx, ResultEvent::AuthStatus{false, before});
  EXPECT_EQ(app.logged_in, true) << "a check begun before the login does not log out";

  app.check_auth();
  // The login in between moved the generation, so this check gets a different one.
  const std::uint64_t logged_in = f.jobs().started.back().generation;
  EXPECT_NE(logged_in, before);
  // A logout also moves the generation and empties the loaded organisations.
  deliver(f, ctx, ResultEvent::Logout{Status{}});
  deliver(f, ctx, ResultEvent::AuthStatus{true, logged_in});
  EXPECT_EQ(app.logged_in, false) << "a check begun before the logout does not log in again";
  EXPECT_TRUE(app.organizations.is_absent());

  app.check_auth();
  // A failure carrying the current generation is applied, and its text replaces the message.
  deliver(
      f, ctx,
      ResultEvent::AuthStatus{fail("хранилище недоступно"), f.jobs().started.back().generation});
  EXPECT_EQ(app.auth_message, "хранилище недоступно") << "a current result is taken";
}

TEST(LoginForm, ColumnIsAtMost470PointsAndCentred) {
  const struct {
    float available;
    float width;
    float gap;
  } cases[] = {{300, 300, 0},    {470, 470, 0},          {600, 470, 65},
               {471, 470, 0.5F}, {470.1F, 470, 0.0625F}, {0, 0, 0}};
  // The width is the available space capped at 470, and the gap is half the leftover. 600 leaves
  // 130, so 65. 471 leaves 1, so 0.5. For 470.1 the expected gap is 0.0625, a whole sixteenth, not
  // 0.05. Zero space gives zero for both.
  for (const auto& c : cases) {
    const LoginFormGeometry geometry = login_form_geometry(c.available);
    EXPECT_FLOAT_EQ(geometry.width, c.width) << c.available;
    EXPECT_FLOAT_EQ(geometry.gap, c.gap) << c.available;
  }
}

TEST(TokenFetchButton, RefusalGoesToTheStatusLineAndASoundRequestStartsTheJob) {
  TrayFixture f;
  RecordingContext ctx;
  deliver(f, ctx, ResultEvent::Login{LoginOutcome::LoggedIn});
  f.take_job_names();
  SettingsApp& app = f.app();
  // Organisation 1 with certificate A and both refreshes off. Before the lists arrive, the button
  // is refused with a status text and no job.
  const MarkingOrganization entry{1, plomix::testing::kThumbA, false, false};
  app.config.organizations = {entry};

  fetch_token(app, {entry, TokenKind::ChestnyZnak});
  EXPECT_EQ(app.status, "Выберите организацию из списка Plomix");
  EXPECT_TRUE(f.take_job_names().empty());

  const std::uint64_t generation = app.choices_generation;
  deliver(f, ctx,
          ResultEvent::Organizations{std::vector{plomix::testing::loaded_organization(1, "111")},
                                     generation});
  deliver(
      f, ctx,
      ResultEvent::Certificates{
          std::vector{plomix::testing::certificate(plomix::testing::kThumbA, "111")}, generation});
  app.status = "прежний";
  // Once the lists are loaded, organisation 1 has no СУЗ link, so the СУЗ request is refused. The
  // Chestny ZNAK request is sound, leaves the status as it was and starts the manual refresh.
  fetch_token(app, {entry, TokenKind::Suz});
  EXPECT_EQ(app.status, "Для обновления токена СУЗ укажите связь СУЗ в кабинете Plomix");
  app.status = "прежний";
  fetch_token(app, {entry, TokenKind::ChestnyZnak});
  EXPECT_EQ(app.status, "прежний");
  EXPECT_EQ(f.take_job_names(), Names{"manual_refresh"});
}

TEST(SavingStep, AppliesInTheFrameAndRecordsOnlyARefusedClick) {
  TrayFixture f;
  RecordingContext ctx;
  log_in_with_lists(f, ctx);
  SettingsApp& app = f.app();

  // The preselection completed the edited copy: the page applies it in its first frame.
  save_settings_step(app, false);
  // False here is the step of a frame with no click. A changed edited copy is still applied, and
  // the status reports it saved.
  EXPECT_EQ(app.status, SAVED);
  EXPECT_EQ(f.saved(), app.config);
  app.status.clear();
  // A second step with nothing changed leaves the status empty.
  save_settings_step(app, false);
  EXPECT_TRUE(app.status.empty()) << "nothing changed, nothing clicked";

  // The preselection filled organisation 1's certificate: switching its refresh on applies.
  app.config.organizations[0].refresh_crpt = true;
  save_settings_step(app, false);
  EXPECT_EQ(app.status, SAVED_WITH_REFRESH);
  EXPECT_EQ(f.published(), app.config);
  EXPECT_EQ(f.saved(), app.config);

  const Config applied = app.config;
  const std::string bad = "https://example.com/api/";
  // An API base that fails the HTTPS Plomix check, with documents on: without a click the step
  // only reports changed addresses and publishes nothing.
  app.config.documents.api_base = bad;
  app.config.documents.enabled = true;
  save_settings_step(app, false);
  EXPECT_EQ(app.status, ADDRESSES_CHANGED);
  EXPECT_EQ(f.published(), applied);

  // Counted beforehand, so the click shows as exactly one more journal line.
  const size_t before = journal_lines_with("Настройки: api_base must be an HTTPS Plomix API URL");
  // As a click, the refused save shows its reason in the status, adds one journal line, and keeps
  // the user's edit in the edited copy.
  save_settings_step(app, true);
  EXPECT_EQ(app.status, "Настройка не применена: api_base must be an HTTPS Plomix API URL");
  EXPECT_EQ(journal_lines_with("Настройки: api_base must be an HTTPS Plomix API URL"), before + 1);
  EXPECT_EQ(f.published(), applied);
  EXPECT_EQ(f.saved(), applied);
  EXPECT_EQ(app.config.documents.api_base, bad);  // the user's edit stays

  app.config.documents.api_base = applied.documents.api_base;
  // 301 is one past the upper end of 3–300. Without a click, this refusal is shown in the status
  // but adds no journal line, and the file keeps the applied copy.
  app.config.documents.interval_seconds = 301;
  save_settings_step(app, false);
  EXPECT_EQ(app.status,
            "Настройка не применена: Интервал проверки документов должен быть от 3 до 300 секунд");
  EXPECT_EQ(journal_lines_with("Интервал проверки документов"), 0U);
  EXPECT_EQ(f.saved(), applied);
}

}  // namespace
}  // namespace plomix::tray
