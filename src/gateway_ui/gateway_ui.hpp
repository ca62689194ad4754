#pragma once

// The remote-print section of the page Печать: the rules by which the user's clicks and typing
// change the `remote_print` section of the window's edited configuration, and what the section
// shows. The drawing lives with the window; everything here works on plain values so that each
// rule can be checked without a window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cabinet/records.hpp"
#include "config/config.hpp"

namespace plomix::gateway_ui {

inline constexpr std::string_view HEADING = "Удалённая печать с ТСД";
inline constexpr std::string_view INTRO =
    "Передавайте этикетки из Plomix на выбранные принтеры этого компьютера.";
inline constexpr std::string_view LOGIN_HINT =
    "Для включения войдите в Plomix на вкладке «Честный знак и СУЗ».";
inline constexpr std::string_view NAME_LABEL = "Имя компьютера";
inline constexpr std::string_view ORGANIZATION_COMBO_ID = "gateway-organization";
inline constexpr std::string_view NO_ORGANIZATION = "Выберите организацию";
inline constexpr std::string_view PRINTERS_LABEL = "Принтеры, доступные с ТСД:";
inline constexpr std::string_view SWITCH_LABEL = "Включить удалённую печать";
inline constexpr std::string_view REGISTER_AGAIN = "Зарегистрировать этот компьютер заново";
inline constexpr std::string_view REGISTERING = "Регистрируем компьютер в Plomix…";
inline constexpr std::string_view PAUSED = "Шлюз приостановлен до входа в Plomix.";
inline constexpr std::string_view RUNNING =
    "Шлюз включён. Tray должен оставаться запущенным и авторизованным.";

// What the page must do after the section was drawn.
enum class GatewayAction {
  None,
  Changed,        // the section was edited: save it
  RegisterAgain,  // register this computer (wins over Changed in the same frame)
  // The switch was ticked for a gateway that is already registered: confirm that the logged-in
  // account is the one the gateway belongs to before switching it on, because the gateway loop
  // refuses any other account. Wins over Changed; RegisterAgain wins over it.
  Resume,
};

// What the section is drawn from besides the section itself.
struct SectionContext {
  bool logged_in = false;
  bool busy = false;  // a registration (or the account check of Resume) runs
  std::vector<cabinet::AvailableOrganization> organizations;  // empty while not loaded
  std::vector<std::string> printers;                          // empty while not loaded
};

// What the user did in one frame, in the order the section offers it. Only controls that were
// enabled can produce these; apply ignores what a disabled control could not have done.
struct SectionInput {
  std::optional<std::string> name;                   // the name input's new text
  std::optional<std::uint64_t> chosen_organization;  // an entry of the combo box was chosen
  std::vector<std::string> toggled_printers;         // printer checkboxes clicked, in order
  std::optional<bool> switch_ticked;                 // the new state of the switch
  bool register_again = false;  // "Зарегистрировать этот компьютер заново"
};

// The identity block (name, organisation): fixed while remote printing is on.
[[nodiscard]] bool identity_enabled(const RemotePrintConfig& section,
                                    const SectionContext& context);
// The printers and the switch.
[[nodiscard]] bool printers_enabled(const SectionContext& context);
// "Зарегистрировать этот компьютер заново" is offered.
[[nodiscard]] bool register_again_shown(const RemotePrintConfig& section,
                                        const SectionContext& context);

// The closed text of the organisation combo box.
[[nodiscard]] std::string organization_text(
    const RemotePrintConfig& section,
    const std::vector<cabinet::AvailableOrganization>& organizations);
// Whether the printer checkbox of `name` is ticked.
[[nodiscard]] bool printer_ticked(const RemotePrintConfig& section, std::string_view name);
// The paused or running line, shown while remote printing is on.
[[nodiscard]] std::optional<std::string_view> state_line(const RemotePrintConfig& section,
                                                         const SectionContext& context);

// Applies one frame's input to the section and says what the page must do.
[[nodiscard]] GatewayAction apply(RemotePrintConfig& section, const SectionInput& input,
                                  const SectionContext& context);

}  // namespace plomix::gateway_ui
