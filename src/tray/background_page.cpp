/*
 * Draws the tray page for background marking operations with Dear ImGui, redrawn on every frame.
 * Until the user is logged in, only the login form is shown, and it calls submit_login at most
 * once per frame. After login the page shows the account row, the loading and failure lines, and
 * then the cards for organisations, token refresh, document signing and addresses, which edit
 * app.config in place. Clicks are recorded in a local flag or request while the widgets are drawn,
 * and the action runs only after the card or column closure has returned.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "config/config.hpp"
#include "platform/browser.hpp"
#include "token_activity/token_activity.hpp"
#include "tray/choice_rules.hpp"
#include "tray/document_card.hpp"
#include "tray/fonts.hpp"
#include "tray/page_actions.hpp"
#include "tray/settings_app.hpp"
#include "tray/settings_save.hpp"
#include "tray/token_panel.hpp"
#include "tray/widgets.hpp"

namespace plomix::tray {
namespace {

// Vertical space drawn before each card on the page.
constexpr float CARD_GAP = 12.0F;
constexpr float CERTIFICATE_COMBO_WIDTH = 430.0F;
// The service's password-recovery page, opened by "Забыли пароль?".
std::string password_recovery_url() {
  // Built from config::default_service_origin rather than app.config.auth_base, so a custom
  // authorisation address does not change where this link goes.
  return config::default_service_origin() + "/auth/password-recovery";
}

// Maps 0–255 channels to ImGui's 0–1 floats, fully opaque; for example, 255 becomes 1.0 and 128
// becomes about 0.502.
ImVec4 color4(Rgb c) {
  return {c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, 1.0F};
}

// The login form's "Войти": 18-point white text on ACCENT, radius 12, the column's width, 48 high.
bool login_button(float width, bool enabled) {
  begin_disabled(!enabled);
  // All three button states use ACCENT, so the button keeps its colour on hover and press. The
  // pops below must match these pushes: 4 colours, 2 style vars and 1 font.
  ImGui::PushStyleColor(ImGuiCol_Button, color4(ACCENT));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, color4(ACCENT));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, color4(ACCENT));
  ImGui::PushStyleColor(ImGuiCol_Text, color4(WHITE));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 12.0F);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0F);
  ImGui::PushFont(font_for(18.0F, false));
  const bool clicked = ImGui::Button("Войти", ImVec2(width, 48.0F));
  ImGui::PopFont();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  end_disabled();
  // A disabled button never counts as clicked, even if ImGui reported a click on it.
  return clicked && enabled;
}

// Shifts the cursor right by half the free width; for width 300 and item 260 the shift is 20. The
// shift is clamped to 0 when the item is wider than the space.
void centred(float width, float item_width) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0F, (width - item_width) / 2.0F));
}

void login_form(SettingsApp& app) {
  // The geometry, computed from the available width, gives both the left gap and the form column's
  // width.
  const LoginFormGeometry geometry = login_form_geometry(ImGui::GetContentRegionAvail().x);
  bool submitted = false;
  space_x(geometry.gap);
  column(geometry.width, [&] {
    const FrameStyle look{WHITE, 20.0F, 30.0F, 30.0F, true, OUTLINE};
    frame(look, [&] {
      // Subtracts the frame's two 30-point side margins, so the logo, title and inputs are centred
      // within the frame's inner width.
      const float inner = geometry.width - 60.0F;
      ImGui::PushItemWidth(inner);
      centred(inner, 260.0F);
      ImGui::Image(reinterpret_cast<ImTextureID>(app.login_logo.id), ImVec2(260.0F, 81.0F));
      space(8);
      ImGui::PushFont(font_for(29.0F, false));
      centred(inner, ImGui::CalcTextSize("Авторизация").x);
      ImGui::TextColored(color4(TEXT_COLOR), "Авторизация");
      ImGui::PopFont();

      space(26);
      const AuthInputResult login =
          auth_input(app.login, "Логин", AuthIcon::User, nullptr, app.auth_busy);
      space(12);
      const AuthInputResult password =
          auth_input(app.password, "Пароль", AuthIcon::Lock, &app.show_password, app.auth_busy);
      // Both fields are drawn before this check, so an edit in either one is reported once per
      // frame.
      if (login.changed || password.changed)
        credentials_edited(app);
      // A submit from either credential field, or later from the 2FA field or the button, sets the
      // flag. The login itself is sent only after the column closes.
      submitted = login.submitted || password.submitted;
      space(12);
      // The 2FA field appears only while two_factor_required is set, and a submit from it also
      // triggers the login.
      if (app.two_factor_required) {
        submitted |=
            auth_input(app.two_factor_code, "Код 2FA", AuthIcon::Code, nullptr, app.auth_busy)
                .submitted;
        space(12);
      }
      if (!app.auth_message.empty()) {
        text(app.auth_message, {.color = ERROR_COLOR, .wrap = true});
        space(10);
      }
      if (app.auth_busy) {
        spinner();
        same_row();
        text("Входим в Plomix…");
        space(10);
      }
      // The button is disabled while a login is in progress, so the user cannot start a second
      // submit during auth_busy.
      submitted |= login_button(inner, !app.auth_busy);
      space(16);
      centred(inner, ImGui::CalcTextSize("Забыли пароль?").x);
      ImGui::PushStyleColor(ImGuiCol_Text, color4(ACCENT));
      ImGui::TextUnformatted("Забыли пароль?");
      ImGui::PopStyleColor();
      // The link is plain text rather than a button, so the hand cursor and the click are handled
      // by hand on the last drawn item.
      if (ImGui::IsItemHovered())
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      if (ImGui::IsItemClicked())
        platform::open_in_browser(password_recovery_url());
      space(12);
      ImGui::PopItemWidth();
    });
  });
  if (submitted)
    submit_login(app);
}

void account_row(SettingsApp& app) {
  badge("Вход выполнен", SUCCESS_COLOR);
  same_row();
  // Logout is refused while an authorisation step is busy; the refresh button is always enabled.
  if (secondary_button("Выйти").add(!app.auth_busy))
    start_logout(app);
  same_row();
  if (secondary_button("Обновить организации и сертификаты").add())
    app.refresh_choices();
}

void organization_panel(const AvailableOrganization& organization, MarkingOrganization& entry,
                        const std::vector<AvailableCertificate>& certificates) {
  panel([&] {
    // Pushing the organisation id keeps the identically labelled checkboxes of different panels
    // apart in ImGui's ID stack.
    ImGui::PushID(static_cast<int>(organization.id));
    const bool linked = has_suz_link(organization);
    text(organization.label());
    if (linked) {
      same_row();
      badge("Связь СУЗ есть", SUCCESS_COLOR);
    }
    ImGui::AlignTextToFramePadding();
    text("Сертификат CryptoPro", {.color = WEAK_TEXT_COLOR});
    same_row();
    const AvailableCertificate* chosen =
        find_certificate(certificates, entry.certificate_thumbprint);
    // Shows the prompt when the thumbprint is empty or matches no loaded certificate, so a stale
    // stored choice looks the same as no choice.
    const std::string closed = chosen ? chosen->label() : "Выберите сертификат";
    const std::string combo_id = "##certificate" + std::to_string(organization.id);
    ImGui::SetNextItemWidth(CERTIFICATE_COMBO_WIDTH);
    if (ImGui::BeginCombo(combo_id.c_str(), closed.c_str())) {
      int index = 0;
      for (const auto& certificate : certificates) {
        // Indexing by position keeps certificates with identical labels from sharing an ID. A pick
        // writes its thumbprint directly into the configuration entry.
        ImGui::PushID(index++);
        if (ImGui::Selectable(certificate.label().c_str(), &certificate == chosen))
          entry.certificate_thumbprint = certificate.thumbprint;
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::Checkbox("Обновлять токен Честного знака", &entry.refresh_crpt);
    // Without a SUZ link the checkbox is only greyed out; a refresh_suz that is already on stays
    // on.
    begin_disabled(!linked);
    ImGui::Checkbox("Обновлять токен СУЗ", &entry.refresh_suz);
    end_disabled();
    if (!linked)
      text("Для токена СУЗ укажите связь СУЗ в кабинете Plomix", {.color = WEAK_TEXT_COLOR});
    ImGui::PopID();
  });
}

// A label and a drag-number field bound to `value`, kept within `low` to `high`.
void number_row(const char* label, std::uint64_t& value, std::uint64_t low, std::uint64_t high) {
  ImGui::AlignTextToFramePadding();
  text(label);
  same_row();
  ImGui::PushID(label);
  ImGui::SetNextItemWidth(90.0F);
  // The drag speed is one hundredth of the range: 1–12 hours moves 0.11 per pixel and 3–300
  // seconds moves 2.97. AlwaysClamp also keeps typed values inside the range.
  const float speed = static_cast<float>(high - low) / 100.0F;
  ImGui::DragScalar("##number", ImGuiDataType_U64, &value, speed, &low, &high, "%llu",
                    ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopID();
}

Rgb tone_color(Tone tone) {
  switch (tone) {
    case Tone::Text:
      return TEXT_COLOR;
    case Tone::Weak:
      return WEAK_TEXT_COLOR;
    case Tone::Accent:
      return ACCENT;
    case Tone::Error:
      return ERROR_COLOR;
    case Tone::Success:
      return SUCCESS_COLOR;
  }
  // Reached only for a value outside the enumerators listed above.
  return TEXT_COLOR;
}

std::uint64_t now_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before the epoch yields 0 rather than a wrapped huge unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// One token's panel; fills `request` when its button was clicked.
void token_status_panel(const MarkingOrganization& entry, const AvailableOrganization* loaded,
                        TokenKind kind, std::optional<FetchRequest>& request) {
  const TokenHistory history = token_activity::snapshot(entry.id, kind == TokenKind::Suz);
  const TokenPanel model = token_panel(entry, loaded, kind, history, now_seconds(), local_time);
  panel([&] {
    for (const auto& line : model.lines)
      text(line.text, {.color = tone_color(line.tone), .wrap = true});
    // The entry id and the token kind together give each panel's button a distinct ID, so the two
    // panels of one organisation do not collide.
    ImGui::PushID(static_cast<int>(entry.id));
    ImGui::PushID(static_cast<int>(kind));
    if (secondary_button(model.button).add(model.button_enabled))
      request = FetchRequest{entry, kind};
    ImGui::PopID();
    ImGui::PopID();
  });
}

void choices_and_tokens(SettingsApp& app) {
  // Both lists are copied by value once per frame, and the card closures below read these copies.
  const std::vector<AvailableOrganization> organizations = app.organizations.list_or_empty();
  const std::vector<AvailableCertificate> certificates = app.certificates.list_or_empty();

  space(CARD_GAP);
  card("Организации и сертификаты",
       "Выберите сертификат CryptoPro один раз для каждой организации и включите нужные операции.",
       [&] {
         if (organizations.empty()) {
           text("Организации пока не загружены");
           // Returns from the closure only, so the card still closes normally.
           return;
         }
         // Panels follow the order of the loaded list. A configured entry whose organisation is
         // not loaded gets no panel here, and only the first entry with a given id is shown.
         for (const auto& organization : organizations) {
           for (auto& entry : app.config.organizations) {
             if (entry.id == organization.id) {
               organization_panel(organization, entry, certificates);
               break;
             }
           }
         }
       });

  std::optional<FetchRequest> request;
  space(CARD_GAP);
  card("Обновление токенов",
       "Отметьте нужные токены для каждой организации выше. Если токена нет или пора его "
       "обновить, первая попытка начнётся сразу.",
       [&] {
         number_row("Интервал, часов", app.config.marking.interval_hours, 1, 12);
         // Token panels follow the configured entries instead, so an entry whose organisation is
         // not loaded still gets panels, with `loaded` null.
         for (const auto& entry : app.config.organizations) {
           const AvailableOrganization* loaded = find_organization(organizations, entry.id);
           if (entry.refresh_crpt)
             token_status_panel(entry, loaded, TokenKind::ChestnyZnak, request);
           if (entry.refresh_suz)
             token_status_panel(entry, loaded, TokenKind::Suz, request);
         }
       });
  // The fetch starts only after both cards have finished drawing.
  if (request)
    fetch_token(app, *request);
}

void documents_and_addresses(SettingsApp& app) {
  const std::vector<AvailableOrganization> organizations = app.organizations.list_or_empty();
  space(CARD_GAP);
  card("Подпись документов", "Подписываются только документы Честного знака и заказы СУЗ.", [&] {
    ImGui::Checkbox("Включить фоновую подпись", &app.config.documents.enabled);
    number_row("Проверять каждые, секунд", app.config.documents.interval_seconds, 3, 300);
    text(suz_link_count_line(organizations), {.wrap = true});
    for (const auto& line : missing_certificate_lines(app.config, organizations))
      text(line, {.color = ERROR_COLOR, .wrap = true});
  });

  space(CARD_GAP);
  card("Дополнительные адреса", "Оставьте значения по умолчанию, если поддержка не указала другие.",
       [&] {
         // The three address fields are drawn, and so can be edited, only while this header is
         // open.
         if (ImGui::CollapsingHeader("Настроить адреса Plomix")) {
           labeled_input("Авторизация — после изменения перезапустите приложение",
                         app.config.auth_base);
           labeled_input("API обновления токенов", app.config.marking.api_base);
           labeled_input("API документов", app.config.documents.api_base);
         }
       });

  space(CARD_GAP);
  const bool clicked = primary_button(SAVE_BUTTON).add();
  // Called on every frame, not only on a click, with `clicked` saying whether this frame's button
  // was pressed.
  save_settings_step(app, clicked);
  if (!app.status.empty()) {
    space(8);
    text(app.status, {.wrap = true});
  }
}

}  // namespace

void SettingsApp::background_page(WindowContext& /*ctx*/) {
  if (!is_logged_in()) {
    login_form(*this);
    return;
  }
  page_title("Честный знак и СУЗ", "Фоновые операции работают без открытого браузера");
  account_row(*this);
  // The loading and failure lines sit above the cards; the cards are drawn either way.
  if (loading)
    text("Загружаем организации из Plomix…");
  if (const std::string* failure = organizations.failure())
    text(*failure, {.color = PURE_RED, .wrap = true});
  if (const std::string* failure = certificates.failure())
    text(*failure, {.color = PURE_RED, .wrap = true});
  choices_and_tokens(*this);
  documents_and_addresses(*this);
}

}  // namespace plomix::tray
