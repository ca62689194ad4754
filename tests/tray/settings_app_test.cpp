// The settings window's state without a window: its start values, the per-frame logic, and the
// effect of every job result, frame by frame.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_fixture.hpp"
#include "tray/page_actions.hpp"

namespace plomix::tray {
namespace {

using testing::RecordingContext;
using testing::StartedJob;
using testing::TrayFixture;
using Names = std::vector<std::string>;

// The jobs that start() and each open() launch, in this order: the auth check, the diagnostics
// report and the autostart read.
const Names OPEN_JOBS = {"check_auth", "refresh_diagnostics", "refresh_autostart"};

// Only the id is set and every other field keeps its default, so LoadState equality between two
// such organisations depends on the id alone.
cabinet::AvailableOrganization organization(std::uint64_t id) {
  cabinet::AvailableOrganization org;
  org.id = id;
  return org;
}

// As with organisations, only the thumbprint distinguishes two such certificates.
certificates::AvailableCertificate certificate(std::string thumbprint) {
  certificates::AvailableCertificate cert;
  cert.thumbprint = std::move(thumbprint);
  return cert;
}

// Delivers `event` through the window's own channel and runs one frame.
void deliver(TrayFixture& f, RecordingContext& ctx, ResultEvent event) {
  // The send must succeed. The frame that follows drains the window's channel and applies the
  // event.
  EXPECT_TRUE(f.app().events_tx.send(std::move(event)));
  f.frame(ctx);
}

// A logged-in window whose first list load has been started (generation 1).
void log_in(TrayFixture& f, RecordingContext& ctx) {
  // The LoggedIn outcome starts the organisations and certificates jobs. take_job_names then
  // clears them, so later checks see only jobs started afterwards.
  deliver(f, ctx, ResultEvent::Login{LoginOutcome::LoggedIn});
  f.take_job_names();
}

TEST(SettingsAppStart, FieldsStartAsTheWindowTableSays) {
  TrayFixture f;
  SettingsApp& app = f.app();
  EXPECT_EQ(app.page, Page::Printing);
  EXPECT_EQ(app.port_text, "17777");
  EXPECT_EQ(app.open_item_id, "open");
  EXPECT_EQ(app.exit_item_id, "exit");
  EXPECT_EQ(app.config, Config::defaults());
  EXPECT_FALSE(app.logged_in.has_value());
  EXPECT_FALSE(app.autostart.has_value());
  EXPECT_TRUE(app.organizations.is_absent());
  EXPECT_TRUE(app.certificates.is_absent());
  EXPECT_TRUE(app.printers.is_absent());
  // Both generation counters start at zero, so any list or gateway result carrying a generation
  // the window has not issued yet is stale.
  EXPECT_EQ(app.gateway_generation, 0U);
  EXPECT_EQ(app.choices_generation, 0U);
  EXPECT_FALSE(app.quitting || app.loading || app.prompt_active || app.port_busy);

  RecordingContext ctx;
  // start() launches the open jobs but does not show the window. Its single repaint delay is the
  // first logic tick.
  app.start(ctx);
  EXPECT_EQ(f.job_names(), OPEN_JOBS);
  EXPECT_EQ(ctx.shows, 0);  // created hidden
  EXPECT_EQ(ctx.repaint_delays, std::vector<std::chrono::milliseconds>{LOGIC_INTERVAL});
}

TEST(SettingsAppStart, SeenSuccessRevisionIsTheCountAtStart) {
  // The fixture's count is 0 when the app is made; a later count differs from it.
  TrayFixture f;
  // seen_success_revision is taken from the fixture's count when the app is built, so no token
  // reload is owed at start.
  EXPECT_EQ(f.app().seen_success_revision, 0U);
}

TEST(SettingsAppLogic, EveryFrameAsksForTheNextTickAndKeepsAskingWhileHidden) {
  TrayFixture f;
  RecordingContext ctx;
  for (int i = 0; i < 3; ++i)
    f.frame(ctx);
  // Three frames give three requests for the next tick, with no show and no job.
  EXPECT_EQ(ctx.repaint_delays, std::vector<std::chrono::milliseconds>(3, LOGIC_INTERVAL));
  EXPECT_EQ(ctx.shows, 0);
  EXPECT_TRUE(f.job_names().empty());
}

// A frame opens the window when the server's error text differs from the last one it acted on, and
// an error-free frame forgets that text. So "A", cleared, "A" opens twice. Each open shows,
// focuses, switches to the printing page and starts the three open jobs, so starting on the
// diagnostics page, 2 opens give 6 jobs.
TEST(SettingsAppLogic, ServerErrorOpensThePrintingPageOncePerDistinctText) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> errors;  // the server's error in each frame
    int opens;
  };
  const std::vector<Case> cases = {
      {"no error", {std::nullopt, std::nullopt}, 0},
      {"one error", {"A"}, 1},
      {"same text twice", {"A", "A", "A"}, 1},
      {"error, cleared, same again", {"A", std::nullopt, "A"}, 2},
      {"two texts", {"A", "B"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    RecordingContext ctx;
    f.app().page = Page::Diagnostics;
    for (const auto& error : c.errors) {
      if (error) {
        f.server->set_error(*error);
      } else {
        // A working server again: its status has no error once it serves a new port.
        f.server->start(plomix::testing::bind_free_port(f.runtime.handle()));
      }
      f.frame(ctx);
    }
    EXPECT_EQ(ctx.shows, c.opens);
    EXPECT_EQ(ctx.focuses, c.opens);
    EXPECT_EQ(f.app().page, c.opens > 0 ? Page::Printing : Page::Diagnostics);
    EXPECT_EQ(f.jobs().started.size(), static_cast<std::size_t>(3 * c.opens));
  }
}

TEST(SettingsAppLogic, WaitingSiteMakesTheHiddenWindowPaintEveryFrame) {
  TrayFixture f;
  RecordingContext ctx;
  f.frame(ctx);
  EXPECT_EQ(ctx.paints, 0);

  // Registers a site waiting for approval. The window's frames see it through the shared approvals
  // object.
  auto waiter = f.approvals->check_or_wait("https://shop.example", true);
  ASSERT_TRUE(waiter);
  // An error set before the wait starts is cleared when it starts. One set during the same wait is
  // kept.
  f.app().prompt_error = "old";
  f.frame(ctx);  // waiting starts: the change and the frame's own request
  EXPECT_TRUE(f.app().prompt_active);
  EXPECT_EQ(f.app().prompt_error, "");
  // Paint count 0 → 2: the prompt appearing asks for one paint and the frame for another, even
  // though the main window is hidden.
  EXPECT_EQ(ctx.paints, 2);

  f.app().prompt_error = "kept while the same site waits";
  f.frame(ctx);
  // Each frame of the wait adds one paint, so the count goes from 2 to 3.
  EXPECT_EQ(ctx.paints, 3);
  EXPECT_EQ(f.app().prompt_error, "kept while the same site waits");

  ASSERT_TRUE(f.approvals->decide("https://shop.example", false));
  // After the decision the count goes from 3 to 4, and later frames add none.
  f.frame(ctx);  // waiting ends: one paint closes the prompt
  EXPECT_FALSE(f.app().prompt_active);
  EXPECT_EQ(f.app().prompt_error, "");
  EXPECT_EQ(ctx.paints, 4);
  f.frame(ctx);
  EXPECT_EQ(ctx.paints, 4);
  EXPECT_EQ(ctx.shows, 0);  // the main window itself stays hidden
}

TEST(SettingsAppLogic, TrayMenuOpensAndQuits) {
  TrayFixture f;
  RecordingContext ctx;
  // "open" appears twice and opens twice, and each open starts the three open jobs again. The
  // unknown id is ignored.
  f.icon().menu_events = {"open", "something else", "open"};
  f.frame(ctx);
  EXPECT_EQ(ctx.shows, 2);
  EXPECT_EQ(f.take_job_names(), (Names{"check_auth", "refresh_diagnostics", "refresh_autostart",
                                       "check_auth", "refresh_diagnostics", "refresh_autostart"}));
  EXPECT_FALSE(f.app().quitting);

  f.icon().menu_events = {"exit"};
  // With quitting set, the close request is let through, so the context counts a close and no
  // hide.
  ctx.close_request = true;  // the close that "Выход" asked for arrives
  f.frame(ctx);
  EXPECT_TRUE(f.app().quitting);
  EXPECT_EQ(ctx.closes, 1);
  EXPECT_EQ(ctx.hides, 0);  // not cancelled: the loop ends
}

// A left single click opens only on release, while a left double click opens in either state.
// Right and middle buttons and pointer enter, move and leave never open.
TEST(SettingsAppLogic, OnlyALeftReleaseOrALeftDoubleClickOnTheIconOpens) {
  using E = platform::TrayIconEvent;
  struct Case {
    E event;
    bool opens;
  };
  const std::vector<Case> cases = {
      {{E::Kind::Click, E::Button::Left, E::State::Released}, true},
      {{E::Kind::Click, E::Button::Left, E::State::Pressed}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::State::Pressed}, true},
      {{E::Kind::Click, E::Button::Right, E::State::Released}, false},
      {{E::Kind::DoubleClick, E::Button::Right, E::State::Released}, false},
      {{E::Kind::Click, E::Button::Middle, E::State::Released}, false},
      {{E::Kind::Enter, E::Button::Left, E::State::Released}, false},
      {{E::Kind::Move, E::Button::Left, E::State::Released}, false},
      {{E::Kind::Leave, E::Button::Left, E::State::Released}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TrayFixture f;
    RecordingContext ctx;
    f.icon().icon_events = {cases[i].event};
    f.frame(ctx);
    EXPECT_EQ(ctx.shows, cases[i].opens ? 1 : 0);
  }
}

TEST(SettingsAppLogic, ClosingHidesUnlessQuitting) {
  TrayFixture f;
  RecordingContext ctx;
  // Without a prior "exit", a close request only hides the window and the app keeps running.
  ctx.close_request = true;
  f.frame(ctx);
  EXPECT_EQ(ctx.hides, 1);
  EXPECT_FALSE(f.app().quitting);
}

// open() keeps the page, the typed login and the loaded lists, and only starts the open jobs
// again.
TEST(SettingsAppLogic, OpenResetsNothing) {
  TrayFixture f;
  RecordingContext ctx;
  SettingsApp& app = f.app();
  app.page = Page::Diagnostics;
  app.login = "user";
  app.printers = LoadState<std::string>::loaded({"P"});
  app.open(ctx);
  EXPECT_EQ(app.page, Page::Diagnostics);
  EXPECT_EQ(app.login, "user");
  EXPECT_EQ(app.printers, LoadState<std::string>::loaded({"P"}));
  EXPECT_EQ(f.job_names(), OPEN_JOBS);
}

// A true check sets logged_in and starts both lists only when no load runs and they are absent. A
// false check sets logged out, and a failure also sets logged out but keeps the error text as the
// auth message.
TEST(SettingsAppEvents, AuthStatus) {
  struct Case {
    const char* name;
    Result<bool> result;
    bool loading_before;
    std::optional<bool> logged_in;
    std::string auth_message;
    Names jobs;
  };
  const std::vector<Case> cases = {
      {"logged in, nothing loaded", true, false, true, "", {"organizations", "certificates"}},
      {"logged in while a load runs", true, true, true, "", {}},
      {"logged out", false, false, false, "", {}},
      {"failure", fail("keyring locked"), false, false, "keyring locked", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    RecordingContext ctx;
    f.app().loading = c.loading_before;
    deliver(f, ctx, ResultEvent::AuthStatus{c.result});
    EXPECT_EQ(f.app().logged_in, c.logged_in);
    EXPECT_EQ(f.app().auth_message, c.auth_message);
    EXPECT_EQ(f.job_names(), c.jobs);
  }
}

// One loaded list is enough to skip the reload when a later check finds the session.
TEST(SettingsAppEvents, AuthStatusWithListsLoadedStartsNoReload) {
  TrayFixture f;
  RecordingContext ctx;
  f.app().organizations = LoadState<cabinet::AvailableOrganization>::loaded({organization(1)});
  deliver(f, ctx, ResultEvent::AuthStatus{true});
  EXPECT_TRUE(f.job_names().empty());
}

TEST(SettingsAppEvents, LoginOutcomes) {
  // The error journal is reset here and again per case, so each case counts only its own entries.
  plomix::diagnostics::detail::reset_for_tests();
  struct Case {
    const char* name;
    Result<LoginOutcome> outcome;
    std::optional<bool> logged_in;
    bool two_factor;
    std::string auth_message;
    std::string status;
    Names jobs;
    std::size_t journal_lines;
  };
  const std::vector<Case> cases = {
      {"logged in",
       LoginOutcome::LoggedIn,
       true,
       false,
       "",
       "Вход выполнен",
       {"organizations", "certificates"},
       0},
      {"code needed",
       LoginOutcome::TwoFactorRequired,
       std::nullopt,
       true,
       "Введите код двухфакторной аутентификации",
       "",
       {},
       0},
      {"refused",
       fail("Неверный логин или пароль"),
       std::nullopt,
       false,
       "Неверный логин или пароль",
       "",
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plomix::diagnostics::detail::reset_for_tests();
    TrayFixture f;
    RecordingContext ctx;
    SettingsApp& app = f.app();
    // The busy flag and both secrets are set before the result to show what each outcome clears.
    app.auth_busy = true;
    app.password = "secret";
    app.two_factor_code = "123";
    deliver(f, ctx, ResultEvent::Login{c.outcome});
    EXPECT_FALSE(app.auth_busy);
    EXPECT_EQ(app.logged_in, c.logged_in);
    EXPECT_EQ(app.two_factor_required, c.two_factor);
    EXPECT_EQ(app.auth_message, c.auth_message);
    EXPECT_EQ(app.status, c.status);
    EXPECT_EQ(f.job_names(), c.jobs);
    // The secrets are cleared only when the outcome settled the login state, which here is only
    // the logged-in case. A two-factor request or a refusal keeps them for another try.
    const bool cleared = c.logged_in.has_value();
    EXPECT_EQ(app.password, cleared ? "" : "secret");
    EXPECT_EQ(app.two_factor_code, cleared ? "" : "123");
    const auto journal = plomix::diagnostics::recent_errors();
    ASSERT_EQ(journal.size(), c.journal_lines);
    if (c.journal_lines > 0) {
      // The refusal is recorded with the authorisation prefix in front of the server's text.
      EXPECT_NE(journal.back().find("Авторизация: Неверный логин или пароль"), std::string::npos);
    }
  }
}

// A successful logout clears the busy flags and the status but keeps the typed login. It raises
// both generations, so every result in flight becomes stale, switches remote printing off and
// saves that to the published configuration.
TEST(SettingsAppEvents, LogoutSwitchesRemotePrintingOffAndDropsEverythingInFlight) {
  TrayFixture f;
  RecordingContext ctx;
  SettingsApp& app = f.app();
  log_in(f, ctx);
  app.login = "seller";
  app.status = "Вход выполнен";
  // Only the edited copy holds this value, so the saved file shows that the logout saves the
  // published configuration with remote printing off, not the edit.
  app.config.marking.interval_hours = 3;  // an unapplied edit elsewhere is not saved by the logout
  app.config.remote_print.enabled = true;
  app.gateway_busy = true;
  app.auth_busy = true;
  const std::uint64_t gateway_before = app.gateway_generation;
  const std::uint64_t choices_before = app.choices_generation;

  deliver(f, ctx, ResultEvent::Logout{Status{}});
  EXPECT_EQ(app.logged_in, false);
  EXPECT_EQ(app.login, "seller");
  EXPECT_EQ(app.status, "");
  EXPECT_FALSE(app.auth_busy || app.gateway_busy || app.loading || app.config.remote_print.enabled);
  EXPECT_EQ(app.gateway_generation, gateway_before + 1);
  EXPECT_EQ(app.choices_generation, choices_before + 1);
  EXPECT_TRUE(app.organizations.is_absent() && app.certificates.is_absent());
  EXPECT_FALSE(f.published().remote_print.enabled);
  // The published interval keeps its default; the edited 3 was never published.
  EXPECT_EQ(f.published().marking.interval_hours, Config::defaults().marking.interval_hours);
  EXPECT_EQ(f.saved(), f.published());

  // The lists of the first login arrive late: dropped, and the lists stay absent.
  deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(7)}, choices_before});
  EXPECT_TRUE(app.organizations.is_absent());
}

TEST(SettingsAppEvents, LogoutFailureKeepsTheLoginState) {
  plomix::diagnostics::detail::reset_for_tests();
  TrayFixture f;
  RecordingContext ctx;
  log_in(f, ctx);
  f.app().auth_busy = true;
  // A failed logout changes only the busy flag and the status line, and it adds one journal entry.
  deliver(f, ctx, ResultEvent::Logout{fail("Сервис недоступен")});
  EXPECT_EQ(f.app().logged_in, true);
  EXPECT_FALSE(f.app().auth_busy);
  EXPECT_EQ(f.app().status, "Сервис недоступен");
  ASSERT_EQ(plomix::diagnostics::recent_errors().size(), 1U);
}

// Loading ends only when both lists of the current generation have answered. A failure counts as
// an answer and is kept as the list's failure text.
TEST(SettingsAppEvents, ListsOfTheCurrentGenerationAreTakenAndLoadingEndsWithTheSecond) {
  TrayFixture f;
  RecordingContext ctx;
  SettingsApp& app = f.app();
  log_in(f, ctx);
  ASSERT_TRUE(app.loading);
  const std::uint64_t generation = app.choices_generation;

  deliver(f, ctx, ResultEvent::Certificates{std::vector{certificate("AB")}, generation});
  EXPECT_EQ(app.certificates,
            LoadState<certificates::AvailableCertificate>::loaded({certificate("AB")}));
  EXPECT_TRUE(app.loading);  // the organisations are still awaited

  deliver(f, ctx, ResultEvent::Organizations{fail("Сервер кабинета недоступен"), generation});
  ASSERT_NE(app.organizations.failure(), nullptr);
  EXPECT_EQ(*app.organizations.failure(), "Сервер кабинета недоступен");
  EXPECT_FALSE(app.loading);
}

// Organisations are paired with certificates only once both lists are loaded. The hash "ab"
// matches the thumbprint "AB", so the pairing ignores letter case.
TEST(SettingsAppEvents, BothListsLoadedCompleteTheEditedConfiguration) {
  TrayFixture f;
  RecordingContext ctx;
  SettingsApp& app = f.app();
  log_in(f, ctx);
  auto org = organization(9);
  org.cert_hash = "ab";
  deliver(f, ctx, ResultEvent::Organizations{std::vector{org}, app.choices_generation});
  EXPECT_TRUE(app.config.organizations.empty());  // the certificates are still awaited
  deliver(f, ctx,
          ResultEvent::Certificates{std::vector{certificate("AB")}, app.choices_generation});
  ASSERT_EQ(app.config.organizations.size(), 1U);
  EXPECT_EQ(app.config.organizations[0].id, 9U);
  EXPECT_EQ(app.config.organizations[0].certificate_thumbprint, "AB");
  // Only the edited copy changes; the published configuration is untouched.
  EXPECT_EQ(f.published(), Config::defaults());  // only the edited copy changes
}

// A result whose generation differs from the current one is dropped and leaves loading to the
// newer load. A current result that arrives while logged out is dropped too, but it ends the wait,
// since no load is wanted.
TEST(SettingsAppEvents, ListResultsAreDroppedWhenStaleOrLoggedOut) {
  struct Case {
    const char* name;
    bool logged_in;
    std::int64_t generation_offset;
    bool loading_after;  // a stale result leaves the wait to the newer load
  };
  const std::vector<Case> cases = {
      {"older generation", true, -1, true},
      {"newer generation", true, +1, true},
      {"current generation, logged out", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    RecordingContext ctx;
    SettingsApp& app = f.app();
    app.logged_in = c.logged_in;
    app.choices_generation = 5;
    app.loading = true;
    // With a current generation of 5, the offsets give 4, 6 or 5.
    const auto generation = static_cast<std::uint64_t>(5 + c.generation_offset);
    deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(1)}, generation});
    deliver(f, ctx, ResultEvent::Certificates{std::vector{certificate("AB")}, generation});
    EXPECT_TRUE(app.organizations.is_absent());
    EXPECT_TRUE(app.certificates.is_absent());
    EXPECT_EQ(app.loading, c.loading_after);
  }
}

// How the window stops being logged in without a logout: a login check answers "logged out" (the
// session left the keyring) or fails (the Secret Service stopped answering).
struct SessionLost {
  const char* name;
  // The result the login check delivers.
  Result<bool> check;
};
const std::vector<SessionLost> SESSION_LOST = {
    {"check answers logged out", false},
    {"check fails", fail("Secret Service не отвечает")},
};

TEST(SettingsAppEvents, ListsDroppedAfterTheSessionWasLostLetTheNextLoginLoadThem) {
  for (const SessionLost& c : SESSION_LOST) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    RecordingContext ctx;
    SettingsApp& app = f.app();
    log_in(f, ctx);
    ASSERT_TRUE(app.loading);
    const std::uint64_t first = app.choices_generation;
    // The check carries the current auth generation, so it is applied rather than dropped as
    // stale.
    deliver(f, ctx, ResultEvent::AuthStatus{c.check, app.auth_generation});
    ASSERT_FALSE(app.is_logged_in());

    // The first login's lists arrive after the session was lost. Both are dropped, and loading
    // ends because nobody is logged in.
    deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(1)}, first});
    deliver(f, ctx, ResultEvent::Certificates{std::vector{certificate("AB")}, first});
    EXPECT_TRUE(app.organizations.is_absent() && app.certificates.is_absent());
    EXPECT_FALSE(app.loading);

    // The next login loads both lists, and they are shown.
    deliver(f, ctx, ResultEvent::Login{LoginOutcome::LoggedIn});
    // The next login issues a new generation, because the lists of the previous one were dropped.
    EXPECT_EQ(f.take_job_names(), (Names{"organizations", "certificates"}));
    const std::uint64_t second = app.choices_generation;
    deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(2)}, second});
    deliver(f, ctx, ResultEvent::Certificates{std::vector{certificate("CD")}, second});
    EXPECT_EQ(app.organizations,
              LoadState<cabinet::AvailableOrganization>::loaded({organization(2)}));
    EXPECT_FALSE(app.loading);

    // "Обновить организации и сертификаты" reloads them.
    app.refresh_choices();
    EXPECT_EQ(f.take_job_names(), (Names{"organizations", "certificates"}));
  }
}

TEST(SettingsAppEvents, RegistrationDroppedAfterTheSessionWasLostFreesTheSection) {
  for (const SessionLost& c : SESSION_LOST) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    RecordingContext ctx;
    SettingsApp& app = f.app();
    log_in(f, ctx);
    app.config.remote_print.organization_id = 1;
    app.config.remote_print.name = "Склад";
    app.config.remote_print.printers = {"Zebra"};
    // A registration of a complete section is started through the page action. The section stays
    // busy until its answer or a logout.
    act_on_gateway(app, gateway_ui::GatewayAction::RegisterAgain);
    ASSERT_TRUE(gateway_section_context(app).busy);
    deliver(f, ctx, ResultEvent::AuthStatus{c.check, app.auth_generation});

    RemotePrintConfig registered = app.config.remote_print;
    registered.enabled = true;
    registered.gateway_id = "5f0c2d4e-8a7b-4c1d-9e3f-123456789abc";
    deliver(f, ctx, ResultEvent::GatewayRegistered{registered, app.gateway_generation});
    // A registration answer that arrives after the session was lost is dropped whole: the section
    // is neither applied nor saved.
    EXPECT_FALSE(app.config.remote_print.enabled);  // dropped as a whole: nothing is saved
    EXPECT_EQ(f.published().remote_print, RemotePrintConfig{});

    deliver(f, ctx, ResultEvent::Login{LoginOutcome::LoggedIn});
    // The next login finds the section free again instead of still waiting for the dropped answer.
    EXPECT_FALSE(gateway_section_context(app).busy);
  }
}

// The lists of the load of generation `first` arrive late, while the load of `second` runs: they
// are not shown and the wait goes on; the second load's lists are shown and end it.
void expect_only_the_second_loads_lists(TrayFixture& f, RecordingContext& ctx, std::uint64_t first,
                                        std::uint64_t second) {
  SettingsApp& app = f.app();
  // The lists of the first generation come first and must change nothing while the second load
  // still runs.
  deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(1)}, first});
  deliver(f, ctx, ResultEvent::Certificates{std::vector{certificate("OLD")}, first});
  EXPECT_TRUE(app.organizations.is_absent() && app.certificates.is_absent());
  EXPECT_TRUE(app.loading);
  deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(2)}, second});
  deliver(f, ctx, ResultEvent::Certificates{std::vector{certificate("NEW")}, second});
  EXPECT_EQ(app.organizations,
            LoadState<cabinet::AvailableOrganization>::loaded({organization(2)}));
  EXPECT_EQ(app.certificates,
            LoadState<certificates::AvailableCertificate>::loaded({certificate("NEW")}));
  EXPECT_FALSE(app.loading);
}

TEST(SettingsAppEvents, LogoutAndLoginAgainShowsOnlyTheSecondLoginsLists) {
  TrayFixture f;
  RecordingContext ctx;
  SettingsApp& app = f.app();
  log_in(f, ctx);
  const std::uint64_t first = app.choices_generation;
  deliver(f, ctx, ResultEvent::Logout{Status{}});
  log_in(f, ctx);
  const std::uint64_t second = app.choices_generation;
  // Logging out raised the choices generation, so the second login's load is told apart from the
  // first.
  ASSERT_NE(first, second);

  expect_only_the_second_loads_lists(f, ctx, first, second);
}

TEST(SettingsAppEvents, LoginAfterTheSessionWasLostSupersedesTheRunningLoad) {
  for (const SessionLost& c : SESSION_LOST) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    RecordingContext ctx;
    SettingsApp& app = f.app();
    log_in(f, ctx);
    const std::uint64_t first = app.choices_generation;
    deliver(f, ctx, ResultEvent::AuthStatus{c.check, app.auth_generation});
    ASSERT_FALSE(app.is_logged_in());

    // The user logs in again before the first login's lists answer: a load of its own starts.
    deliver(f, ctx, ResultEvent::Login{LoginOutcome::LoggedIn});
    const std::uint64_t second = app.choices_generation;
    // Exactly the two list jobs of the new login were started, both tagged with its new
    // generation.
    EXPECT_EQ(f.jobs().started,
              (std::vector<StartedJob>{{"organizations", second}, {"certificates", second}}));
    EXPECT_NE(second, first);

    expect_only_the_second_loads_lists(f, ctx, first, second);
  }
}

// The organisations answer, the session is lost and the certificates are then dropped, which ends
// the wait. Finding the session again reloads nothing, because the organisations are still loaded.
// A token success starts the organisations alone, under generation first + 1.
TEST(SettingsAppEvents, TokenReloadAfterTheSessionCameBackEndsTheWait) {
  for (const SessionLost& c : SESSION_LOST) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    RecordingContext ctx;
    SettingsApp& app = f.app();
    log_in(f, ctx);
    const std::uint64_t first = app.choices_generation;
    deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(1)}, first});
    deliver(f, ctx, ResultEvent::AuthStatus{c.check, app.auth_generation});
    deliver(f, ctx, ResultEvent::Certificates{std::vector{certificate("AB")}, first});
    EXPECT_TRUE(app.certificates.is_absent());  // dropped: nobody was logged in
    EXPECT_FALSE(app.loading);

    // A later check finds the session; the organisations are there, so nothing reloads.
    deliver(f, ctx, ResultEvent::AuthStatus{true, app.auth_generation});
    EXPECT_TRUE(f.job_names().empty());

    // A token success reloads the organisations alone; their answer ends the wait.
    f.success_revision = 1;
    f.frame(ctx);
    EXPECT_EQ(f.jobs().started, (std::vector<StartedJob>{{"organizations", first + 1}}));
    EXPECT_TRUE(app.loading);
    f.take_job_names();
    deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(2)}, first + 1});
    EXPECT_EQ(app.organizations,
              LoadState<cabinet::AvailableOrganization>::loaded({organization(2)}));
    EXPECT_FALSE(app.loading);

    // "Обновить организации и сертификаты" loads both lists again.
    app.refresh_choices();
    EXPECT_EQ(f.take_job_names(), (Names{"organizations", "certificates"}));
  }
}

// What happens to a logged-in window between two frames, in a scripted order.
enum class Step {
  LogIn,           // a login succeeds
  LogOut,          // a logout succeeds
  CheckLoggedOut,  // a login check answers that the session is gone
  CheckFails,      // a login check fails
  CheckFinds,      // a login check finds the session
  TokenSuccess,    // a token was obtained somewhere
  OldOrgs,         // the oldest organisations job not answered yet answers
  NewOrgs,         // the newest one answers
  OldCerts,        // the same for the certificates
  NewCerts,
};

// Runs the steps against a window and answers the list jobs it starts. Each job's list carries
// the job's serial number (its place among all jobs started, from 1), so that what is shown can
// be traced to the job that loaded it.
class ChoicesScript {
 public:
  // Each step delivers one event or runs one frame. List answers are taken from the jobs the
  // window actually started, in the order they were started.
  void run(Step step) {
    SettingsApp& app = f.app();
    switch (step) {
      case Step::LogIn:
        // Records the count of jobs started before this login, so jobs started by the login and
        // after it get larger serials.
        last_login_serial = f.jobs().started.size();
        deliver(f, ctx, ResultEvent::Login{LoginOutcome::LoggedIn});
        break;
      case Step::LogOut:
        deliver(f, ctx, ResultEvent::Logout{Status{}});
        break;
      case Step::CheckLoggedOut:
        deliver(f, ctx, ResultEvent::AuthStatus{false, app.auth_generation});
        break;
      case Step::CheckFails:
        deliver(f, ctx,
                ResultEvent::AuthStatus{fail("Secret Service не отвечает"), app.auth_generation});
        break;
      case Step::CheckFinds:
        deliver(f, ctx, ResultEvent::AuthStatus{true, app.auth_generation});
        break;
      case Step::TokenSuccess:
        // The count is incremented rather than set, so repeated token successes each count as new.
        ++f.success_revision;
        f.frame(ctx);
        break;
      case Step::OldOrgs:
        // "Old" answers the oldest open job of that list and "New" the newest.
        answer(first_unanswered("organizations", false));
        break;
      case Step::NewOrgs:
        answer(first_unanswered("organizations", true));
        break;
      case Step::OldCerts:
        answer(first_unanswered("certificates", false));
        break;
      case Step::NewCerts:
        answer(first_unanswered("certificates", true));
        break;
    }
  }

  // Answers every list job still open, oldest first, including those the answers start.
  void answer_the_rest() {
    // An empty name matches either list. The loop looks again after each answer, because an answer
    // can start a new list job through the token step of its frame.
    while (std::optional<std::size_t> open = first_unanswered({}, false))
      answer(open);
  }

  // Whether a list came from a job started at or after the last login.
  [[nodiscard]] bool since_last_login(std::size_t serial) const {
    // Serials start at 1 and last_login_serial counts the jobs before the login, so serial > count
    // marks a job started by or after it.
    return serial > last_login_serial;
  }

  TrayFixture f;
  RecordingContext ctx;

 private:
  // The oldest (or newest) list job of `name` (any list when empty) not answered yet.
  std::optional<std::size_t> first_unanswered(std::string_view name, bool newest) {
    const std::vector<StartedJob>& started = f.jobs().started;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < started.size(); ++i) {
      // Only the two list jobs are answered by the script; the open jobs and others are skipped.
      const bool list_job = started[i].name == "organizations" || started[i].name == "certificates";
      if (!list_job || answered_.contains(i) || (!name.empty() && started[i].name != name))
        continue;
      found = i;
      // For the oldest, the first match ends the scan; for the newest, the scan keeps overwriting
      // until the last match.
      if (!newest)
        break;
    }
    return found;
  }

  void answer(std::optional<std::size_t> index) {
    // A fatal assertion here returns only from this helper; the test then carries on with its next
    // step.
    ASSERT_TRUE(index.has_value()) << "no such list job runs";
    answered_.insert(*index);
    const StartedJob job = f.jobs().started[*index];
    // The serial is written into the organisation id or the certificate thumbprint, so whatever
    // the window shows can be traced back to the job that loaded it.
    const std::size_t serial = *index + 1;
    if (job.name == "organizations") {
      deliver(f, ctx,
              ResultEvent::Organizations{std::vector{organization(serial)}, job.generation});
    } else {
      deliver(f, ctx,
              ResultEvent::Certificates{std::vector{certificate(std::to_string(serial))},
                                        job.generation});
    }
  }

  std::set<std::size_t> answered_;
  std::size_t last_login_serial = 0;
};

// Whatever the order of logins, logouts, checks, token successes and list answers, each script
// must end with no load running and only lists from jobs started at or after the last login shown.
// After that, a refresh must start both lists under the current generation.
TEST(SettingsAppEvents, EveryInterleavingEndsIdleShowingOnlyTheLastLoginsLists) {
  using enum Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one login, both lists", {LogIn, NewCerts, NewOrgs}},
      {"session lost, login again, old lists first",
       {LogIn, CheckFails, LogIn, OldOrgs, OldCerts, NewOrgs, NewCerts}},
      {"session lost, login again, new lists first",
       {LogIn, CheckLoggedOut, LogIn, NewOrgs, NewCerts, OldOrgs, OldCerts}},
      {"session lost and found while the first lists load",
       {LogIn, CheckLoggedOut, CheckFinds, OldOrgs, OldCerts}},
      {"session lost, lists dropped, session found",
       {LogIn, CheckFails, OldOrgs, OldCerts, CheckFinds}},
      {"session lost between the lists, token reload after it came back",
       {LogIn, NewOrgs, CheckFails, NewCerts, CheckFinds, TokenSuccess, NewOrgs}},
      {"the same, the reload answered at the end",
       {LogIn, NewOrgs, CheckLoggedOut, NewCerts, CheckFinds, TokenSuccess}},
      {"session lost twice, three logins",
       {LogIn, CheckFails, LogIn, OldOrgs, CheckLoggedOut, LogIn, NewCerts, NewOrgs}},
      {"logout and login, lists interleaved",
       {LogIn, LogOut, LogIn, OldOrgs, NewOrgs, OldCerts, NewCerts}},
      {"logout, token success, login", {LogIn, LogOut, TokenSuccess, LogIn, NewOrgs, NewCerts}},
      {"token success while loading", {LogIn, TokenSuccess, NewOrgs, NewCerts, NewOrgs}},
      {"token reload overtaken by a lost session and a login",
       {LogIn, NewOrgs, NewCerts, TokenSuccess, CheckFails, LogIn, OldOrgs, NewCerts, NewOrgs}},
      {"token reload dropped while logged out, then found",
       {LogIn, NewOrgs, NewCerts, TokenSuccess, CheckLoggedOut, NewOrgs, CheckFinds}},
      {"logout while the token reload runs, login again",
       {LogIn, NewOrgs, NewCerts, TokenSuccess, LogOut, LogIn, OldOrgs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChoicesScript script;
    for (Step step : c.steps)
      script.run(step);
    script.answer_the_rest();
    SettingsApp& app = script.f.app();
    EXPECT_FALSE(app.loading);
    for (const auto& org : app.organizations.list_or_empty())
      EXPECT_TRUE(script.since_last_login(org.id)) << "organisations of job " << org.id;
    for (const auto& cert : app.certificates.list_or_empty())
      EXPECT_TRUE(script.since_last_login(std::stoul(cert.thumbprint)))
          << "certificates of job " << cert.thumbprint;

    // Nothing runs any more, so "Обновить организации и сертификаты" loads both lists.
    script.f.jobs().started.clear();
    app.refresh_choices();
    EXPECT_EQ(script.f.jobs().started,
              (std::vector<StartedJob>{{"organizations", app.choices_generation},
                                       {"certificates", app.choices_generation}}));
  }
}

// With gateway_generation 4, an answer tagged 3 is stale and leaves busy set, because the newer
// request is still awaited. A current answer while logged out is dropped and frees the section. A
// current success is applied to the edit, published and saved; a current failure shows its text
// and adds one journal entry with the remote-printing prefix.
TEST(SettingsAppEvents, GatewayRegistered) {
  plomix::diagnostics::detail::reset_for_tests();
  RemotePrintConfig registered;
  registered.enabled = true;
  registered.gateway_id = "5f0c2d4e-8a7b-4c1d-9e3f-123456789abc";
  registered.client_id = 10;
  registered.user_id = 20;
  registered.organization_id = 30;
  registered.name = "Склад";
  registered.printers = {"plomix-rec-1"};

  struct Case {
    const char* name;
    bool logged_in;
    std::int64_t generation_offset;
    Result<RemotePrintConfig> section;
    bool taken;
    bool busy_after;  // only a newer request still runs
  };
  const std::vector<Case> cases = {
      {"registered", true, 0, registered, true, false},
      {"failed", true, 0, fail("Сервис отклонил регистрацию"), true, false},
      {"while logged out", false, 0, registered, false, false},
      {"overtaken by a newer request", true, -1, registered, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plomix::diagnostics::detail::reset_for_tests();
    TrayFixture f;
    RecordingContext ctx;
    SettingsApp& app = f.app();
    app.logged_in = c.logged_in;
    app.gateway_generation = 4;
    app.gateway_busy = true;
    app.gateway_error = "earlier";
    const auto generation = static_cast<std::uint64_t>(4 + c.generation_offset);
    deliver(f, ctx, ResultEvent::GatewayRegistered{c.section, generation});
    EXPECT_EQ(app.gateway_busy, c.busy_after);
    if (!c.taken) {
      EXPECT_EQ(app.gateway_error, "earlier");
      EXPECT_EQ(f.published().remote_print, RemotePrintConfig{});
      EXPECT_TRUE(plomix::diagnostics::recent_errors().empty());
    } else if (c.section) {
      EXPECT_EQ(app.gateway_error, "");
      EXPECT_EQ(app.config.remote_print, registered);
      EXPECT_EQ(f.published().remote_print, registered);
      EXPECT_EQ(f.saved().remote_print, registered);
    } else {
      EXPECT_EQ(app.gateway_error, "Сервис отклонил регистрацию");
      ASSERT_EQ(plomix::diagnostics::recent_errors().size(), 1U);
      EXPECT_NE(plomix::diagnostics::recent_errors()[0].find("Удалённая печать: "),
                std::string::npos);
    }
  }
}

// The section is checked before saving. When the rules refuse it, the edit stays as typed, the
// refusal is shown, and nothing is published or saved.
TEST(SettingsAppEvents, SaveGatewayRefusedByTheRulesKeepsTheEditAndShowsTheText) {
  TrayFixture f;
  SettingsApp& app = f.app();
  app.config.remote_print.enabled = true;  // enabled without organisation, name or printers
  app.save_gateway();
  EXPECT_FALSE(app.gateway_error.empty());
  EXPECT_TRUE(app.config.remote_print.enabled);
  EXPECT_FALSE(f.published().remote_print.enabled);
  EXPECT_FALSE(f.saved().remote_print.enabled);
}

// A read that arrives while a change is being saved is ignored whole: autostart stays unknown, the
// old error stays and saving goes on. Otherwise a success sets the state and clears the error, and
// a failure leaves the state unknown and shows the text. A saved event also ends saving.
TEST(SettingsAppEvents, Autostart) {
  plomix::diagnostics::detail::reset_for_tests();
  struct Case {
    const char* name;
    bool saving;
    bool saved_event;
    Result<bool> state;
    std::optional<bool> autostart;
    std::string error;
    bool saving_after;
  };
  const std::vector<Case> cases = {
      {"read on", false, false, true, true, "", false},
      {"read off", false, false, false, false, "", false},
      {"read failed", false, false, fail("Нет доступа"), std::nullopt, "Нет доступа", false},
      {"read while a change is saved", true, false, true, std::nullopt, "old", true},
      {"change saved", true, true, true, true, "", false},
      {"change failed", true, true, fail("Не удалось"), std::nullopt, "Не удалось", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plomix::diagnostics::detail::reset_for_tests();
    TrayFixture f;
    RecordingContext ctx;
    SettingsApp& app = f.app();
    app.autostart_saving = c.saving;
    app.autostart_error = "old";
    if (c.saved_event)
      deliver(f, ctx, ResultEvent::AutostartSaved{c.state});
    else
      deliver(f, ctx, ResultEvent::AutostartState{c.state});
    EXPECT_EQ(app.autostart, c.autostart);
    EXPECT_EQ(app.autostart_error, c.error);
    EXPECT_EQ(app.autostart_saving, c.saving_after);
    // Exactly the failures that were applied are journalled; the read ignored during saving adds
    // nothing.
    const bool recorded = !c.state.ok() && !(c.saving && !c.saved_event);
    EXPECT_EQ(plomix::diagnostics::recent_errors().size(), recorded ? 1U : 0U);
  }
}

TEST(SettingsAppEvents, TokenFetchedSetsTheStatusLine) {
  struct Case {
    Result<std::uint64_t> date;
    TokenKind kind;
    const char* status;
  };
  // The status is the kind's prefix followed by either a line naming organisation 42 or the error
  // text. The obtained date does not appear in it.
  const std::vector<Case> cases = {
      {std::uint64_t{1'700'000'000}, TokenKind::ChestnyZnak,
       "Честный знак: токен организации 42 получен"},
      {std::uint64_t{1'700'000'000}, TokenKind::Suz, "СУЗ: токен организации 42 получен"},
      {fail("Другое обновление токена уже выполняется"), TokenKind::Suz,
       "СУЗ: Другое обновление токена уже выполняется"},
  };
  for (const Case& c : cases) {
    TrayFixture f;
    RecordingContext ctx;
    deliver(f, ctx, ResultEvent::TokenFetched{c.date, 42, c.kind});
    EXPECT_EQ(f.app().status, c.status);
    EXPECT_TRUE(f.job_names().empty());
  }
}

// A copy request is served by the next report only and then cleared, so "report 3" leaves the
// clipboard holding "report 2". The printers are replaced by each report's list or failure.
TEST(SettingsAppEvents, DiagnosticsCopiesOnlyTheNextReportWhenAsked) {
  TrayFixture f;
  RecordingContext ctx;
  SettingsApp& app = f.app();
  deliver(f, ctx, ResultEvent::Diagnostics{std::vector<std::string>{"A", "B"}, "report 1"});
  EXPECT_EQ(app.report, "report 1");
  EXPECT_EQ(app.printers, LoadState<std::string>::loaded({"A", "B"}));
  EXPECT_FALSE(ctx.clipboard.has_value());

  app.copy_report_requested = true;
  deliver(f, ctx, ResultEvent::Diagnostics{fail("CUPS не отвечает"), "report 2"});
  EXPECT_EQ(ctx.clipboard, "report 2");
  EXPECT_EQ(app.status, "Отчёт для поддержки скопирован");
  EXPECT_FALSE(app.copy_report_requested);
  ASSERT_NE(app.printers.failure(), nullptr);
  EXPECT_EQ(*app.printers.failure(), "CUPS не отвечает");

  deliver(f, ctx, ResultEvent::Diagnostics{std::vector<std::string>{}, "report 3"});
  EXPECT_EQ(ctx.clipboard, "report 2");
}

TEST(SettingsAppEvents, DomainDecisionFailedShowsInThePrompt) {
  TrayFixture f;
  RecordingContext ctx;
  // The failure goes to the site prompt, and the window asks for one paint to show it.
  deliver(f, ctx, ResultEvent::DomainDecisionFailed{"Ошибка доступа к списку сайтов"});
  EXPECT_EQ(f.app().prompt_error, "Ошибка доступа к списку сайтов");
  EXPECT_EQ(ctx.paints, 1);
}

// A failed bind leaves the configuration and the jobs alone. It only ends the busy state and shows
// the text.
TEST(SettingsAppEvents, PortAppliedFailureOnlyShowsTheText) {
  TrayFixture f;
  RecordingContext ctx;
  f.app().port_busy = true;
  deliver(f, ctx, ResultEvent::PortApplied{fail("Порт 80 занят."), 80});
  EXPECT_FALSE(f.app().port_busy);
  EXPECT_EQ(f.app().port_message, "Порт 80 занят.");
  EXPECT_EQ(f.published().local_port, 17777);
  EXPECT_TRUE(f.job_names().empty());
}

// A bound listener is handed to the server and its port is written into both the edited and the
// published configuration. The published one, not the edit, is then saved, and a report job is
// started with the new port.
TEST(SettingsAppEvents, PortAppliedSavesThePublishedConfigurationAndServesTheNewPort) {
  TrayFixture f;
  RecordingContext ctx;
  SettingsApp& app = f.app();
  app.port_busy = true;
  app.port_message = "old";
  app.config.marking.interval_hours = 2;  // unapplied: stays out of the saved file
  local_server::Listener listener = plomix::testing::bind_free_port(f.runtime.handle());
  const std::uint16_t port = listener.port();
  deliver(f, ctx, ResultEvent::PortApplied{std::move(listener), port});

  EXPECT_FALSE(app.port_busy);
  EXPECT_EQ(app.port_message, "");
  EXPECT_EQ(app.config.local_port, port);
  EXPECT_EQ(app.config.marking.interval_hours, 2U);
  EXPECT_EQ(f.published().local_port, port);
  // The published interval is still 8, not the edited 2, which shows the unapplied edit did not
  // reach the saved file.
  EXPECT_EQ(f.published().marking.interval_hours, 8U);
  EXPECT_EQ(f.saved(), f.published());
  EXPECT_EQ(f.server->status().port, port);
  EXPECT_EQ(f.job_names(), Names{"refresh_diagnostics"});
  EXPECT_EQ(f.jobs().report_statuses.back().port, port);
}

TEST(SettingsAppEvents, PortAppliedThatCannotBeSavedReleasesThePort) {
  TrayFixture f;
  RecordingContext ctx;
  // The configuration file's folder is a file now: saving fails.
  plomix::testing::ScopedEnv blocked("PLOMIX_TRAY_CONFIG_PATH",
                                     (f.dir / "config.json" / "config.json").c_str());
  local_server::Listener listener = plomix::testing::bind_free_port(f.runtime.handle());
  const std::uint16_t port = listener.port();
  deliver(f, ctx, ResultEvent::PortApplied{std::move(listener), port});

  EXPECT_FALSE(f.app().port_message.empty());
  EXPECT_EQ(f.app().config.local_port, 17777);
  EXPECT_EQ(f.published().local_port, 17777);
  // When the save fails, the listener is neither served nor kept, and the configuration keeps the
  // old port.
  EXPECT_FALSE(f.server->status().port.has_value());
  // The listener was closed: the port can be bound again.
  auto again = f.runtime.handle().block_on(local_server::bind(port));
  EXPECT_TRUE(again) << again.error();
}

// A token success is acted on only when logged in and no load runs. Until then
// seen_success_revision keeps the old count, so the success is still owed and is taken later.
TEST(SettingsAppLogic, TokenSuccessReloadsTheOrganisationsOnlyWhenLoggedInAndIdle) {
  TrayFixture f;
  RecordingContext ctx;
  SettingsApp& app = f.app();

  // A success while logged out: nothing, and the count stays unseen.
  f.success_revision = 1;
  f.frame(ctx);
  EXPECT_TRUE(f.job_names().empty());
  EXPECT_EQ(app.seen_success_revision, 0U);

  // A login starts both lists; while they load the count waits.
  log_in(f, ctx);
  f.frame(ctx);
  // While both lists load, a frame leaves the token success waiting.
  EXPECT_TRUE(f.job_names().empty());
  const std::uint64_t generation = app.choices_generation;
  deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(1)}, generation});
  deliver(f, ctx, ResultEvent::Certificates{std::vector{certificate("AB")}, generation});

  // Both arrived in the last frame, whose token step ran after them: one reload of the
  // organisations alone, with a new generation.
  EXPECT_EQ(f.jobs().started, (std::vector<StartedJob>{{"organizations", generation + 1}}));
  EXPECT_EQ(app.seen_success_revision, 1U);
  EXPECT_TRUE(app.loading);
  EXPECT_EQ(app.choices_generation, generation + 1);
  f.take_job_names();
  f.frame(ctx);
  EXPECT_TRUE(f.job_names().empty());

  deliver(f, ctx, ResultEvent::Organizations{std::vector{organization(2)}, generation + 1});
  // The certificates were kept, so the organisations' answer alone ends the wait.
  EXPECT_FALSE(app.loading);  // the certificates were kept
  EXPECT_EQ(app.certificates,
            LoadState<certificates::AvailableCertificate>::loaded({certificate("AB")}));
}

// Both events are drained in one frame in send order, so the later one's status is the one that
// remains.
TEST(SettingsAppLogic, ResultsAreAppliedInArrivalOrder) {
  TrayFixture f;
  RecordingContext ctx;
  f.app().events_tx.send(ResultEvent::TokenFetched{fail("first"), 1, TokenKind::Suz});
  f.app().events_tx.send(ResultEvent::TokenFetched{fail("second"), 1, TokenKind::Suz});
  f.frame(ctx);
  EXPECT_EQ(f.app().status, "СУЗ: second");
}

}  // namespace
}  // namespace plomix::tray
