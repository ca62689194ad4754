/*
 * Holds what the window's controls do to SettingsApp. Each handler checks or sets busy flags,
 * messages and generation counters on the app. Then it starts the matching job through the app,
 * and the result arrives later as an event.
 */
#include "tray/page_actions.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "diagnostics/diagnostics.hpp"
#include "domains/domain_approvals.hpp"
#include "tray/port_text.hpp"
#include "tray/settings_app.hpp"
#include "tray/settings_save.hpp"

namespace plomix::tray {

gateway_ui::SectionContext gateway_section_context(const SettingsApp& app) {
  return {app.is_logged_in(), app.gateway_busy, app.organizations.list_or_empty(),
          app.printers.list_or_empty()};
}

// None does nothing and Changed only saves. RegisterAgain and Resume fall through to validation
// and the job.
void act_on_gateway(SettingsApp& app, gateway_ui::GatewayAction action) {
  using gateway_ui::GatewayAction;
  switch (action) {
    case GatewayAction::None:
      return;
    case GatewayAction::Changed:
      app.save_gateway();
      return;
    case GatewayAction::RegisterAgain:
    case GatewayAction::Resume:
      break;
  }
  // Invalid choices stop here, before the busy flag is set or the generation changes.
  if (Status choices = app.config.remote_print.validate_choices(); !choices) {
    app.gateway_error = choices.error();
    return;
  }
  if (action == GatewayAction::Resume) {
    // Edits made in the same frame are kept even when the account check refuses the switch.
    app.save_gateway();
  }
  app.gateway_busy = true;
  // The counter goes up before the job starts, so this job carries a higher generation than any
  // job started before it.
  ++app.gateway_generation;
  if (action == GatewayAction::RegisterAgain)
    app.register_gateway(app.config.remote_print, app.gateway_generation);
  else
    app.resume_gateway(app.config.remote_print, app.gateway_generation);
}

void apply_port_click(SettingsApp& app) {
  // The typed text is judged against the port the server is listening on now.
  const PortApply apply = port_apply(app.port_text, app.server->status().port);
  switch (apply.kind) {
    case PortApply::Kind::Refused:
      app.port_message = std::string(PORT_TEXT_INVALID);
      return;
    case PortApply::Kind::AlreadyServing:
      app.port_message.clear();
      return;
    case PortApply::Kind::Start:
      app.port_busy = true;
      app.port_message.clear();
      app.apply_port(apply.port);
      return;
  }
}

void revoke_site(SettingsApp& app, std::string_view origin) {
  if (Status revoked = app.approvals->revoke(origin); !revoked)
    app.prompt_error = revoked.error();
}

void change_autostart(SettingsApp& app, bool wanted) {
  // While a change is still being saved, further toggles are ignored.
  if (app.autostart_saving)
    return;
  app.autostart_saving = true;
  app.autostart_error.clear();
  app.set_autostart(wanted);
}

void credentials_edited(SettingsApp& app) {
  app.two_factor_required = false;
  app.two_factor_code.clear();
  app.auth_message.clear();
}

void submit_login(SettingsApp& app) {
  // A second submit while a login or logout is running is ignored.
  if (app.auth_busy)
    return;
  app.auth_busy = true;
  app.auth_message.clear();
  app.start_login();
}

void start_logout(SettingsApp& app) {
  if (app.auth_busy)
    return;
  app.auth_busy = true;
  app.logout();
}

void fetch_token(SettingsApp& app, const FetchRequest& request) {
  // prepare_fetch returns either a refusal text, which becomes the status line, or a FetchJob to
  // start.
  auto prepared = prepare_fetch(app.config, request, app.organizations.list_or_empty(),
                                app.certificates.list_or_empty());
  if (auto* refused = std::get_if<std::string>(&prepared)) {
    app.status = std::move(*refused);
    return;
  }
  auto& job = std::get<FetchJob>(prepared);
  app.manual_refresh(std::move(job.marking), std::move(job.organization), job.kind);
}

void save_settings_step(SettingsApp& app, bool clicked) {
  // The published configuration is copied so save_settings can compare the edited one against it.
  const Config published = *app.config_tx.borrow();
  SettingsSave outcome =
      save_settings(app.config, published, clicked, app.organizations.list_or_empty(),
                    app.certificates.list_or_empty(), [](const Config& c) { return c.save(); });
  // The three outcomes are independent: any mix of a diagnostics record, a publish and a status
  // line can occur.
  if (outcome.record)
    diagnostics::record(SETTINGS_SOURCE, *outcome.record);
  if (outcome.publish)
    app.config_tx.send(app.config);
  if (outcome.status)
    app.status = std::move(*outcome.status);
}

// For example, at 1000 points available, width is 470 and gap is 265. At 471.1, gap is 0.55, which
// times 32 rounds to 18, so 0.5625. At 300, width is 300 and gap is 0.
LoginFormGeometry login_form_geometry(float available) {
  const float width = std::min(available, 470.0F);
  const float gap = std::max(0.0F, std::round((available - width) / 2.0F * 32.0F) / 32.0F);
  return {width, gap};
}

}  // namespace plomix::tray
