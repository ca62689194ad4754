#include "tray/settings_app.hpp"

#include <string>
#include <utility>

#include "auth/auth_manager.hpp"
#include "diagnostics/diagnostics.hpp"
#include "domains/domain_approvals.hpp"
#include "tray/choice_rules.hpp"

namespace plomix::tray {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool is_left_open_click(const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  if (event.button != Event::Button::Left)
    return false;
  return (event.kind == Event::Kind::Click && event.state == Event::State::Released) ||
         event.kind == Event::Kind::DoubleClick;
}

// Whether the result of a job run for the logged-in account is taken. A result of another
// generation was overtaken by a newer request, which owns `busy` now: it is dropped and leaves
// `busy` alone. A current result always ends the wait it belonged to; while the window is not
// logged in (a logout, or a login check that found no session) it is dropped all the same, and
// the next login loads afresh.
bool take_account_result(std::uint64_t generation, std::uint64_t current, bool logged_in,
                         bool& busy) {
  if (generation != current)
    return false;
  busy = false;
  return logged_in;
}

}  // namespace

SettingsApp::SettingsApp(Parts parts)
    : SettingsApp(std::move(parts), unbounded_channel<ResultEvent>()) {}

SettingsApp::SettingsApp(Parts parts, std::pair<EventSender, EventReceiver> channel)
    : runtime(std::move(parts.runtime)),
      logo(parts.logo),
      login_logo(parts.login_logo),
      events_tx(std::move(channel.first)),
      events_rx(std::move(channel.second)),
      notification_icon(std::move(parts.notification_icon)),
      config(*parts.config_tx.borrow()),
      port_text(std::to_string(config.local_port)),
      auth(std::move(parts.auth)),
      approvals(std::move(parts.approvals)),
      config_tx(std::move(parts.config_tx)),
      server(std::move(parts.server)),
      jobs(std::move(parts.jobs)),
      success_revision(std::move(parts.success_revision)) {
  std::vector<std::string> ids = notification_icon->menu_item_ids();
  if (ids.size() >= 2) {
    open_item_id = ids[0];
    exit_item_id = ids[1];
  }
  seen_success_revision = success_revision();
}

void SettingsApp::start(WindowContext& ctx) {
  check_auth();
  refresh_diagnostics();
  refresh_autostart();
  ctx.repaint_after(LOGIC_INTERVAL);
}

void SettingsApp::logic(WindowContext& ctx) {
  // 1. A new error of the local server opens the window on Печать, once per distinct text.
  local_server::ServerStatus server_status = server->status();
  if (!server_status.error) {
    last_server_error.reset();
  } else if (server_status.error != last_server_error) {
    last_server_error = server_status.error;
    page = Page::Printing;
    open(ctx);
  }

  // 2. A waiting site: the hidden window must paint so that its ui can show the prompt.
  const bool waiting = approvals->pending_origin().has_value();
  if (waiting != prompt_active) {
    prompt_active = waiting;
    prompt_error.clear();
    ctx.paint_while_hidden();
  }
  if (waiting)
    ctx.paint_while_hidden();

  // 3. The tray menu.
  while (std::optional<std::string> item = notification_icon->next_menu_event()) {
    if (*item == open_item_id) {
      open(ctx);
    } else if (*item == exit_item_id) {
      quitting = true;
      ctx.close();
    }
  }

  // 4. The tray icon: a left click (released) or a left double click opens the window.
  while (std::optional<platform::TrayIconEvent> event = notification_icon->next_icon_event()) {
    if (is_left_open_click(*event))
      open(ctx);
  }

  // 5. Job results, in arrival order.
  while (std::optional<ResultEvent> event = events_rx.try_receive())
    apply(std::move(*event), ctx);

  // 6. A token obtained somewhere may have changed the cabinet's dates: reload the organisations,
  // as soon as nothing else loads for a logged-in account.
  const std::uint64_t revision = success_revision();
  if (revision != seen_success_revision && is_logged_in() && !loading) {
    seen_success_revision = revision;
    load_choices(false);
  }

  // 7. Closing hides.
  if (!quitting && ctx.close_requested())
    ctx.cancel_close_and_hide();

  // 8.
  ctx.repaint_after(LOGIC_INTERVAL);
}

void SettingsApp::open(WindowContext& ctx) {
  ctx.show();
  ctx.focus();
  check_auth();
  refresh_diagnostics();
  refresh_autostart();
}

void SettingsApp::check_auth() {
  jobs->check_auth(events_tx.clone(), auth_generation);
}

void SettingsApp::refresh_diagnostics() {
  jobs->refresh_diagnostics(events_tx.clone(), server->status());
}

void SettingsApp::refresh_choices() {
  if (loading)
    return;
  load_choices(true);
}

void SettingsApp::load_choices(bool certificates_too) {
  ++choices_generation;
  organizations_outstanding_ = true;
  certificates_outstanding_ = certificates_too;
  loading = true;
  if (certificates_too) {
    organizations = LoadState<cabinet::AvailableOrganization>::absent();
    certificates = LoadState<certificates::AvailableCertificate>::absent();
  }
  refresh_organizations();
  if (certificates_too)
    jobs->certificates(events_tx.clone(), choices_generation);
}

bool SettingsApp::take_choices_result(std::uint64_t generation, bool& outstanding) {
  if (generation != choices_generation)
    return false;  // overtaken: the newer load owns `loading`
  const bool taken =
      take_account_result(generation, choices_generation, is_logged_in(), outstanding);
  loading = organizations_outstanding_ || certificates_outstanding_;
  return taken;
}

void SettingsApp::refresh_organizations() {
  jobs->organizations(events_tx.clone(), choices_generation);
}

void SettingsApp::apply_preferred_choices() {
  const auto* loaded_organizations = organizations.list();
  const auto* loaded_certificates = certificates.list();
  if (loaded_organizations == nullptr || loaded_certificates == nullptr)
    return;
  tray::apply_preferred_choices(config, *loaded_organizations, *loaded_certificates);
}

void SettingsApp::save_gateway() {
  Config saved = *config_tx.borrow();
  saved.remote_print = config.remote_print;
  if (Status written = saved.save(); !written) {
    gateway_error = written.error();
    return;
  }
  config_tx.send(std::move(saved));
  gateway_error.clear();
}

void SettingsApp::refresh_autostart() {
  jobs->refresh_autostart(events_tx.clone());
}

void SettingsApp::set_autostart(bool enabled) {
  jobs->set_autostart(events_tx.clone(), enabled);
}

void SettingsApp::apply_port(std::uint16_t port) {
  jobs->apply_port(events_tx.clone(), port);
}

void SettingsApp::manual_refresh(MarkingConfig marking, MarkingOrganization organization,
                                 TokenKind kind) {
  jobs->manual_refresh(events_tx.clone(), std::move(marking), std::move(organization), kind);
}

void SettingsApp::register_gateway(RemotePrintConfig section, std::uint64_t generation) {
  jobs->register_gateway(events_tx.clone(), std::move(section), generation);
}

void SettingsApp::resume_gateway(RemotePrintConfig section, std::uint64_t generation) {
  jobs->resume_gateway(events_tx.clone(), std::move(section), generation);
}

void SettingsApp::start_login() {
  jobs->login(events_tx.clone(), login, password, two_factor_code);
}

void SettingsApp::logout() {
  jobs->logout(events_tx.clone());
}

void SettingsApp::apply(ResultEvent event, WindowContext& ctx) {
  std::visit(
      Overloaded{
          [&](ResultEvent::AuthStatus& e) {
            if (e.generation != auth_generation)
              return;  // a login or logout came after the check began: it is not current
            if (!e.logged_in) {
              logged_in = false;
              auth_message = std::move(e.logged_in).error();
              return;
            }
            logged_in = *e.logged_in;
            if (*e.logged_in && organizations.is_absent() && !loading)
              refresh_choices();
          },
          [&](ResultEvent::GatewayRegistered& e) {
            if (!take_account_result(e.generation, gateway_generation, is_logged_in(),
                                     gateway_busy))
              return;  // overtaken or logged out: nothing of it is saved
            if (!e.section) {
              diagnostics::record("Удалённая печать", e.section.error());
              gateway_error = std::move(e.section).error();
              return;
            }
            config.remote_print = std::move(e.section).value();
            save_gateway();
          },
          [&](ResultEvent::AutostartState& e) {
            if (autostart_saving)
              return;  // a change is being made; its own result follows
            if (!e.enabled) {
              diagnostics::record("Автозапуск", e.enabled.error());
              autostart_error = std::move(e.enabled).error();
              return;
            }
            autostart = *e.enabled;
            autostart_error.clear();
          },
          [&](ResultEvent::AutostartSaved& e) {
            autostart_saving = false;
            apply(ResultEvent::AutostartState{std::move(e.enabled)}, ctx);
          },
          [&](ResultEvent::Login& e) {
            auth_busy = false;
            if (!e.outcome) {
              diagnostics::record("Авторизация", e.outcome.error());
              auth_message = std::move(e.outcome).error();
              return;
            }
            if (*e.outcome == LoginOutcome::TwoFactorRequired) {
              two_factor_required = true;
              auth_message = "Введите код двухфакторной аутентификации";
              return;
            }
            logged_in = true;
            ++auth_generation;
            password.clear();
            two_factor_code.clear();
            auth_message.clear();
            two_factor_required = false;
            status = "Вход выполнен";
            // Also while a load runs: that one was started for the session before this login.
            load_choices(true);
          },
          [&](ResultEvent::Logout& e) {
            auth_busy = false;
            if (!e.outcome) {
              diagnostics::record("Авторизация", e.outcome.error());
              status = std::move(e.outcome).error();
              return;
            }
            logged_in = false;
            ++auth_generation;
            two_factor_required = false;
            password.clear();
            two_factor_code.clear();
            auth_message.clear();
            status.clear();
            config.remote_print.enabled = false;
            ++gateway_generation;
            gateway_busy = false;
            save_gateway();
            organizations = LoadState<cabinet::AvailableOrganization>::absent();
            certificates = LoadState<certificates::AvailableCertificate>::absent();
            ++choices_generation;
            organizations_outstanding_ = false;
            certificates_outstanding_ = false;
            loading = false;
          },
          [&](ResultEvent::Organizations& e) {
            if (!take_choices_result(e.generation, organizations_outstanding_))
              return;
            organizations = LoadState<cabinet::AvailableOrganization>::from(std::move(e.list));
            apply_preferred_choices();
          },
          [&](ResultEvent::Certificates& e) {
            if (!take_choices_result(e.generation, certificates_outstanding_))
              return;
            certificates = LoadState<certificates::AvailableCertificate>::from(std::move(e.list));
            apply_preferred_choices();
          },
          [&](ResultEvent::TokenFetched& e) {
            const std::string_view kind = token_kind_name(e.kind);
            if (e.token_date) {
              status = std::string(kind) + ": токен организации " +
                       std::to_string(e.organization_id) + " получен";
            } else {
              status = std::string(kind) + ": " + e.token_date.error();
            }
          },
          [&](ResultEvent::Diagnostics& e) {
            report = std::move(e.report);
            printers = LoadState<std::string>::from(std::move(e.printers));
            if (copy_report_requested) {
              ctx.copy_to_clipboard(report);
              copy_report_requested = false;
              status = "Отчёт для поддержки скопирован";
            }
          },
          [&](ResultEvent::DomainDecisionFailed& e) {
            prompt_error = std::move(e.text);
            ctx.paint_while_hidden();
          },
          [&](ResultEvent::PortApplied& e) { apply_port_applied(std::move(e)); },
      },
      event.value);
}

void SettingsApp::apply_port_applied(ResultEvent::PortApplied event) {
  port_busy = false;
  if (!event.listener) {
    port_message = std::move(event.listener).error();
    return;
  }
  // The new port goes onto the published configuration, not onto the edited copy, so that edits
  // not applied yet elsewhere are not saved with it.
  Config saved = *config_tx.borrow();
  saved.local_port = event.port;
  if (Status written = saved.save(); !written) {
    port_message = written.error();
    return;  // the listener is closed here; the server keeps serving as it did
  }
  config.local_port = event.port;
  config_tx.send(std::move(saved));
  server->start(std::move(event.listener).value());
  port_message.clear();
  refresh_diagnostics();
}

}  // namespace plomix::tray
