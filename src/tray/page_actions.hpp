#pragma once

// What the controls of the pages Печать and Честный знак и СУЗ do to the window's state when
// they are used. The page files draw the controls and call these; the tests call them without a
// window.

#include <string_view>

#include "gateway_ui/gateway_ui.hpp"
#include "tray/token_fetch.hpp"

namespace plomix::tray {

class SettingsApp;

// What the remote-print section is drawn from: the login state, the busy flag and the loaded lists
// (empty while not loaded).
[[nodiscard]] gateway_ui::SectionContext gateway_section_context(const SettingsApp& app);

// The page's answer to the section's GatewayAction: save, register or confirm the account.
void act_on_gateway(SettingsApp& app, gateway_ui::GatewayAction action);

// "Применить порт".
void apply_port_click(SettingsApp& app);

// "Удалить доступ" of `origin`.
void revoke_site(SettingsApp& app, std::string_view origin);

// The autostart checkbox was set to `wanted`.
void change_autostart(SettingsApp& app, bool wanted);

// The login or password input was edited: a pending two-factor step is withdrawn.
void credentials_edited(SettingsApp& app);
// The login form was submitted ("Войти" or Enter in one of its inputs).
void submit_login(SettingsApp& app);
// "Выйти".
void start_logout(SettingsApp& app);

// A token panel's fetch-now button.
void fetch_token(SettingsApp& app, const FetchRequest& request);

// The saving step of the page Честный знак и СУЗ, once per frame after its inputs; `clicked`:
// "Сохранить настройки" was pressed in this frame.
void save_settings_step(SettingsApp& app, bool clicked);

// The login form's column: at most 470 points, centred by a left gap rounded to 1/32 point.
struct LoginFormGeometry {
  float width = 0;
  float gap = 0;
};
[[nodiscard]] LoginFormGeometry login_form_geometry(float available);

}  // namespace plomix::tray
