/*
 * Draws the page Печать: the remote-print section, then four cards for the local port, site
 * permissions, installed printers and autostart, separated by CARD_GAP. Each card reads
 * SettingsApp state that job results fill in, and it hands a click to a helper such as
 * apply_port_click, revoke_site, change_autostart or refresh_diagnostics. Busy flags like
 * port_busy and autostart_saving lock inputs while a job runs. Error texts stored on the app show
 * under the card they belong to.
 */
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "domains/domain_approvals.hpp"
#include "tray/page_actions.hpp"
#include "tray/port_text.hpp"
#include "tray/remote_print_section.hpp"
#include "tray/settings_app.hpp"
#include "tray/widgets.hpp"

namespace plomix::tray {
namespace {

constexpr float CARD_GAP = 12.0F;
constexpr float PORT_INPUT_WIDTH = 90.0F;

void error_line(const std::string& message) {
  text(message, {.color = ERROR_COLOR, .wrap = true});
}

// The status is read afresh each frame, so the listening line and the server's error follow the
// server without a stored copy; when both are set, both lines show.
void port_card(SettingsApp& app) {
  card("Подключение к Plomix",
       "Укажите такой же порт в настройках этикеток Plomix на этом компьютере.", [&] {
         const local_server::ServerStatus status = app.server->status();
         if (status.port)
           text(listening_line(*status.port), {.color = ACCENT});
         if (status.error)
           error_line(*status.error);

         ImGui::AlignTextToFramePadding();
         text("Порт Plomix Tray");
         same_row();
         begin_disabled(app.port_busy);
         ImGui::SetNextItemWidth(PORT_INPUT_WIDTH);
         // Typing edits app.port_text in place; nothing is parsed until the button is clicked, and
         // the field is locked while a port job runs.
         ImGui::InputText("##port", &app.port_text);
         end_disabled();
         same_row();
         const bool clicked = primary_button("Применить порт").add(!app.port_busy);
         if (app.port_busy) {
           same_row();
           spinner();
         }
         if (clicked)
           apply_port_click(app);
         // port_message holds the failure of the last port job or of saving its port, and it is
         // cleared when a new listener is applied.
         if (!app.port_message.empty())
           error_line(app.port_message);
       });
}

void sites_card(SettingsApp& app, WindowContext& ctx) {
  card("Доступ сайтов к печати",
       "Разрешение действует для точного адреса сайта и хранится только на этом компьютере.", [&] {
         // The store is read each frame; an unreadable store shows its error in place of the
         // empty-list text, yet any origins it still returns get rows.
         const std::vector<std::string> origins = app.approvals->approved_origins();
         if (const auto unreadable = app.approvals->unreadable())
           error_line(*unreadable);
         else if (origins.empty())
           text("Разрешённых сайтов пока нет", {.color = WEAK_TEXT_COLOR});
         for (const auto& origin : origins) {
           // The origin as ID keeps the identically labelled buttons apart.
           ImGui::PushID(origin.c_str());
           ImGui::AlignTextToFramePadding();
           text(origin);
           same_row();
           const bool clicked = secondary_button("Удалить доступ").add();
           // The rows move when a site goes or comes: a click removes only the site that the
           // user saw in its row.
           if (ctx.row_click({origin, item_place()}, clicked))
             revoke_site(app, origin);
           ImGui::PopID();
         }
         // prompt_error is set when the prompt's answer could not be stored and cleared when a
         // site starts or stops waiting.
         if (!app.prompt_error.empty())
           error_line(app.prompt_error);
       });
}

void printers_card(SettingsApp& app) {
  card("Установленные принтеры", "Если принтер отсутствует, откройте диагностику службы печати.",
       [&] {
         // The list comes with the diagnostics job: absent until its first result, then either a
         // failure text or the names, possibly none.
         if (app.printers.is_absent()) {
           spinner();
           text("Получаем список принтеров…");
         } else if (const std::string* failure = app.printers.failure()) {
           error_line("Ошибка: " + *failure);
         } else if (const auto* names = app.printers.list(); !names->empty()) {
           badge("Найдено: " + std::to_string(names->size()), ACCENT);
           for (const auto& name : *names) {
             space(5);
             text("●", {.color = ACCENT});
             same_row();
             text(name);
           }
         } else {
           text("Принтеры не найдены. Проверьте подключение и установку драйвера.", {.wrap = true});
         }
         space(10);
         if (secondary_button("Обновить список").add())
           app.refresh_diagnostics();
       });
}

void autostart_card(SettingsApp& app) {
  card("Запуск вместе с системой",
       "Приложение запускается при входе в учётную запись и остаётся в трее.", [&] {
         // autostart stays unset until the read job answers, so the spinner shows only while
         // neither a state nor an error is known.
         if (!app.autostart && app.autostart_error.empty()) {
           spinner();
           same_row();
           text("Проверяем автозапуск…");
         }
         if (app.autostart) {
           // The box shows the known state; a click asks for the change, whose result sets it.
           bool wanted = *app.autostart;
           begin_disabled(app.autostart_saving);
           if (ImGui::Checkbox("Включить автозапуск", &wanted))
             change_autostart(app, wanted);
           end_disabled();
         }
         if (app.autostart_saving)
           text("Сохраняем настройку…", {.color = WEAK_TEXT_COLOR});
         if (!app.autostart_error.empty())
           error_line(app.autostart_error);
       });
}

}  // namespace

void SettingsApp::printing_page(WindowContext& ctx) {
  page_title("Печать этикеток", "Принтеры и разрешения сайтов");
  const gateway_ui::GatewayAction action =
      remote_print_section(config.remote_print, gateway_section_context(*this), gateway_error);
  act_on_gateway(*this, action);

  space(CARD_GAP);
  port_card(*this);
  space(CARD_GAP);
  sites_card(*this, ctx);
  space(CARD_GAP);
  printers_card(*this);
  space(CARD_GAP);
  autostart_card(*this);
}

}  // namespace plomix::tray
