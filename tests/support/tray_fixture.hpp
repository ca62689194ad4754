#pragma once

// A SettingsApp with real parts where the window meets the program (configuration file, sites
// store, local server, session manager) and recorders where it meets the toolkit, the tray icon
// and the job runner, so that its logic runs frame by frame without a window.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_manager.hpp"
#include "config/config.hpp"
#include "domains/domain_approvals.hpp"
#include "local_server/local_server.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"
#include "tray/settings_app.hpp"

namespace plomix::tray::testing {

// What the logic asked of the toolkit.
class RecordingContext final : public WindowContext {
 public:
  void show() override { ++shows; }
  void focus() override { ++focuses; }
  void close() override { ++closes; }
  [[nodiscard]] bool close_requested() const override { return close_request; }
  void cancel_close_and_hide() override { ++hides; }
  void paint_while_hidden() override { ++paints; }
  void repaint_after(std::chrono::milliseconds delay) override { repaint_delays.push_back(delay); }
  void copy_to_clipboard(std::string_view text) override { clipboard = std::string(text); }
  void request_prompt(PromptRequest request) override { prompts.push_back(std::move(request)); }
  // No window and no time stamps: a click is taken as the page gives it.
  bool row_click(const Row& /*row*/, bool clicked) override { return clicked; }

  int shows = 0;
  int focuses = 0;
  int closes = 0;
  int hides = 0;
  int paints = 0;
  bool close_request = false;
  std::vector<std::chrono::milliseconds> repaint_delays;
  std::optional<std::string> clipboard;
  std::vector<PromptRequest> prompts;
};

class FakeTrayIcon final : public platform::TrayIcon {
 public:
  [[nodiscard]] std::vector<std::string> menu_item_ids() const override { return {"open", "exit"}; }
  std::optional<std::string> next_menu_event() override { return take(menu_events); }
  std::optional<platform::TrayIconEvent> next_icon_event() override { return take(icon_events); }

  std::deque<std::string> menu_events;
  std::deque<platform::TrayIconEvent> icon_events;

 private:
  template <class T>
  static std::optional<T> take(std::deque<T>& queue) {
    if (queue.empty())
      return std::nullopt;
    T value = std::move(queue.front());
    queue.pop_front();
    return value;
  }
};

// Every job started, by name, with the generation it was given (0 where there is none).
struct StartedJob {
  std::string name;
  std::uint64_t generation = 0;
  bool operator==(const StartedJob&) const = default;
};

class RecordingJobs final : public Jobs {
 public:
  void check_auth(EventSender, std::uint64_t generation) override {
    started.push_back({"check_auth", generation});
  }
  void organizations(EventSender, std::uint64_t generation) override {
    started.push_back({"organizations", generation});
  }
  void certificates(EventSender, std::uint64_t generation) override {
    started.push_back({"certificates", generation});
  }
  void refresh_autostart(EventSender) override { started.push_back({"refresh_autostart"}); }
  void set_autostart(EventSender, bool) override { started.push_back({"set_autostart"}); }
  void apply_port(EventSender, std::uint16_t port) override {
    started.push_back({"apply_port", port});
  }
  void manual_refresh(EventSender, MarkingConfig, MarkingOrganization, TokenKind) override {
    started.push_back({"manual_refresh"});
  }
  void refresh_diagnostics(EventSender, local_server::ServerStatus status) override {
    started.push_back({"refresh_diagnostics"});
    report_statuses.push_back(std::move(status));
  }
  void register_gateway(EventSender, RemotePrintConfig, std::uint64_t generation) override {
    started.push_back({"register_gateway", generation});
  }
  void resume_gateway(EventSender, RemotePrintConfig, std::uint64_t generation) override {
    started.push_back({"resume_gateway", generation});
  }
  void login(EventSender, std::string, std::string, std::string) override {
    started.push_back({"login"});
  }
  void logout(EventSender) override { started.push_back({"logout"}); }

  std::vector<StartedJob> started;
  std::vector<local_server::ServerStatus> report_statuses;
};

class TrayFixture {
 public:
  TrayFixture();

  SettingsApp& app() { return *app_; }
  FakeTrayIcon& icon() { return *icon_; }
  RecordingJobs& jobs() { return *jobs_; }
  // The configuration the window publishes.
  [[nodiscard]] Config published() const { return *config_rx_->borrow(); }
  // The configuration file as it is on disk now.
  [[nodiscard]] Config saved() const;
  [[nodiscard]] std::vector<std::string> job_names() const;
  // Runs one frame of logic on `ctx`.
  void frame(RecordingContext& ctx) { app_->logic(ctx); }
  // The names of the jobs started since the last call.
  std::vector<std::string> take_job_names();

  plomix::testing::TempDir dir;
  plomix::testing::ScopedEnv config_path;
  plomix::testing::TestRuntime runtime;
  std::shared_ptr<domains::DomainApprovals> approvals;
  local_server::LocalServer* server = nullptr;
  std::uint64_t success_revision = 0;

 private:
  std::optional<runtime::WatchReceiver<Config>> config_rx_;
  FakeTrayIcon* icon_ = nullptr;
  RecordingJobs* jobs_ = nullptr;
  std::unique_ptr<SettingsApp> app_;
};

}  // namespace plomix::tray::testing
