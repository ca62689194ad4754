#pragma once

// The whole state of the settings window, its per-frame logic and the handling of every job
// result. Everything here runs on the window thread; the logic talks to the toolkit only through a
// WindowContext, so it runs in tests without a window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cabinet/records.hpp"
#include "certificates/certificates.hpp"
#include "config/config.hpp"
#include "local_server/local_server.hpp"
#include "platform/tray_icon.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "tray/jobs.hpp"
#include "tray/load_state.hpp"
#include "tray/page.hpp"
#include "tray/result_event.hpp"
#include "tray/window_context.hpp"

namespace plomix::auth {
class AuthManager;
}
namespace plomix::domains {
class DomainApprovals;
}

namespace plomix::tray {

inline constexpr std::string_view APP_NAME = "Plomix.tray";
inline constexpr std::string_view APP_VERSION = "0.0.5";
// The logic runs at least this often, also while the window is hidden.
inline constexpr std::chrono::milliseconds LOGIC_INTERVAL{250};

inline constexpr std::string_view OPEN_ITEM_TEXT = "Открыть настройки";
inline constexpr std::string_view EXIT_ITEM_TEXT = "Выход";

// A picture uploaded to the GPU: the toolkit's texture name and its size in pixels.
struct Texture {
  std::uintptr_t id = 0;
  int width = 0;
  int height = 0;
};

class SettingsApp {
 public:
  // What the window loop hands over; everything else starts as the window's table says.
  struct Parts {
    runtime::Handle runtime;
    std::shared_ptr<auth::AuthManager> auth;
    runtime::WatchSender<Config> config_tx;
    std::shared_ptr<domains::DomainApprovals> approvals;
    std::unique_ptr<local_server::LocalServer> server;
    std::unique_ptr<platform::TrayIcon> notification_icon;
    std::unique_ptr<Jobs> jobs;
    // The token success count (token_activity::success_revision in the program).
    std::function<std::uint64_t()> success_revision;
    Texture logo;
    Texture login_logo;
  };

  explicit SettingsApp(Parts parts);
  SettingsApp(const SettingsApp&) = delete;
  SettingsApp& operator=(const SettingsApp&) = delete;

  // The last step of the app creator: the login check, the report, the autostart read and the
  // first tick.
  void start(WindowContext& ctx);

  // The per-frame logic, before ui; also while the main window is hidden.
  void logic(WindowContext& ctx);
  // Draws the frame into the main window (needs the toolkit).
  void ui(WindowContext& ctx);

  // Shows the window and refreshes what it displays; resets nothing.
  void open(WindowContext& ctx);
  // Starts the login-state job.
  void check_auth();
  // Starts the report job with the server status taken now.
  void refresh_diagnostics();
  // Reloads the organisations and the certificates unless a load runs (the refresh button and the
  // login check; a login supersedes a running load instead).
  void refresh_choices();
  // Starts the organisations job alone with the current choices generation.
  void refresh_organizations();
  // Completes `config` from the loaded lists (preselected certificates, new organisations).
  void apply_preferred_choices();
  // Saves and publishes the edited remote-print section on top of the published configuration.
  void save_gateway();

  // Job starters for the pages; each sets nothing itself (the caller sets its busy flag).
  void refresh_autostart();
  void set_autostart(bool enabled);
  void apply_port(std::uint16_t port);
  void manual_refresh(MarkingConfig marking, MarkingOrganization organization, TokenKind kind);
  void register_gateway(RemotePrintConfig section, std::uint64_t generation);
  void resume_gateway(RemotePrintConfig section, std::uint64_t generation);
  void start_login();
  void logout();

  // Applies one job result (step 5 of the logic).
  void apply(ResultEvent event, WindowContext& ctx);

  // The pages, each in a file of its own (need the toolkit).
  void printing_page(WindowContext& ctx);
  void background_page(WindowContext& ctx);
  void diagnostics_page(WindowContext& ctx);

  // --- the window's state ---------------------------------------------------------------------
  runtime::Handle runtime;
  Texture logo;
  Texture login_logo;
  EventSender events_tx;
  EventReceiver events_rx;
  LoadState<cabinet::AvailableOrganization> organizations;
  LoadState<certificates::AvailableCertificate> certificates;
  LoadState<std::string> printers;
  std::unique_ptr<platform::TrayIcon> notification_icon;
  std::string open_item_id;
  std::string exit_item_id;
  Config config;  // the window's edited copy
  std::string port_text;
  std::string port_message;
  std::string login;
  std::string password;
  std::string two_factor_code;
  std::string auth_message;
  std::string gateway_error;
  std::string autostart_error;
  std::string prompt_error;
  std::string status;
  std::string report;
  std::optional<std::string> last_server_error;
  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<domains::DomainApprovals> approvals;
  runtime::WatchSender<Config> config_tx;
  std::unique_ptr<local_server::LocalServer> server;
  std::uint64_t gateway_generation = 0;
  std::uint64_t choices_generation = 0;
  // Grows with every successful login and logout: a login-state result started before one of
  // them describes a state that is gone and is dropped.
  std::uint64_t auth_generation = 0;
  std::uint64_t seen_success_revision = 0;
  bool port_busy = false;
  bool two_factor_required = false;
  bool show_password = false;
  bool auth_busy = false;
  bool gateway_busy = false;
  // True exactly while a list job of the current choices generation has not answered.
  bool loading = false;
  bool autostart_saving = false;
  bool prompt_active = false;
  bool copy_report_requested = false;
  bool quitting = false;
  std::optional<bool> logged_in;  // none: not yet known, counts as logged out
  std::optional<bool> autostart;  // none: not yet known
  Page page = Page::Printing;

  std::unique_ptr<Jobs> jobs;
  std::function<std::uint64_t()> success_revision;

  // True only when the login state is known to be logged in.
  [[nodiscard]] bool is_logged_in() const { return logged_in.value_or(false); }

 private:
  SettingsApp(Parts parts, std::pair<EventSender, EventReceiver> channel);
  void apply_port_applied(ResultEvent::PortApplied event);
  // Starts a load with a new choices generation, which supersedes any load still running: the
  // organisations, and with `certificates_too` the certificates, both lists emptied first.
  void load_choices(bool certificates_too);
  // Whether a list result is stored. A current one ends the wait of its own job (`outstanding`);
  // an older one changes nothing.
  bool take_choices_result(std::uint64_t generation, bool& outstanding);
  // The header band, the navigation row and the scroll area with the page (needs the toolkit).
  void header_band();
  void navigation_row();
  void page_area(WindowContext& ctx);

  // The list jobs of the current choices generation that have not answered; `loading` is true
  // exactly while one of them is set.
  bool organizations_outstanding_ = false;
  bool certificates_outstanding_ = false;
};

}  // namespace plomix::tray
