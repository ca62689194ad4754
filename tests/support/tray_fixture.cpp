/*
 * Builds a SettingsApp from a real auth manager, approvals store and local server plus recording
 * fakes, with its files in the fixture's temporary folder. Raw pointers to the fakes are taken
 * before their owners move into the app, so tests can still drive and inspect them.
 */
#include "support/tray_fixture.hpp"

#include <gtest/gtest.h>

namespace plomix::tray::testing {
namespace {

local_server::Handler not_found_router() {
  // Every request, whatever its path, gets a bare 404.
  return [](local_server::Request) -> runtime::Task<local_server::Response> {
    local_server::Response response;
    response.status = 404;
    co_return response;
  };
}

}  // namespace

// config_path can use dir here because dir is declared before it and so built first.
TrayFixture::TrayFixture() : config_path("PLOMIX_TRAY_CONFIG_PATH", (dir / "config.json").c_str()) {
  auto [tx, rx] = runtime::watch_channel<Config>(Config::defaults());
  // The receiver is kept so published() can read what the app sends through tx.
  config_rx_.emplace(std::move(rx));
  EXPECT_TRUE(Config::defaults().save());

  auto auth = auth::AuthManager::create(Config::defaults().auth_base, runtime.handle());
  EXPECT_TRUE(auth) << auth.error();
  auto loaded = domains::DomainApprovals::load_from(dir / "print-origins.json");
  EXPECT_TRUE(loaded) << loaded.error();
  approvals = *loaded;

  auto local = std::make_unique<local_server::LocalServer>(runtime.handle(), not_found_router());
  server = local.get();
  auto fake_icon = std::make_unique<FakeTrayIcon>();
  icon_ = fake_icon.get();
  auto recording = std::make_unique<RecordingJobs>();
  jobs_ = recording.get();

  // success_revision is captured through this, so the app sees each later change a test makes to
  // it.
  SettingsApp::Parts parts{
      .runtime = runtime.handle(),
      .auth = *auth,
      .config_tx = std::move(tx),
      .approvals = approvals,
      .server = std::move(local),
      .notification_icon = std::move(fake_icon),
      .jobs = std::move(recording),
      .success_revision = [this] { return success_revision; },
      .logo = {},
      .login_logo = {},
  };
  app_ = std::make_unique<SettingsApp>(std::move(parts));
}

Config TrayFixture::saved() const {
  auto loaded = Config::load_from(dir / "config.json");
  EXPECT_TRUE(loaded) << loaded.error();
  // A failed load is recorded as a test failure and a default Config returned.
  return loaded ? *loaded : Config{};
}

std::vector<std::string> TrayFixture::job_names() const {
  std::vector<std::string> names;
  for (const StartedJob& job : jobs_->started)
    names.push_back(job.name);
  return names;
}

std::vector<std::string> TrayFixture::take_job_names() {
  std::vector<std::string> names = job_names();
  // Only the names are cleared; report_statuses keeps its entries.
  jobs_->started.clear();
  return names;
}

}  // namespace plomix::tray::testing
