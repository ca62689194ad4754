/*
 * Decides, for one frame, whether the edited configuration is validated, saved and published, and
 * which status line and record come of it.
 */
#include "tray/settings_save.hpp"

namespace plomix::tray {

bool addresses_differ(const Config& edited, const Config& published) {
  return edited.auth_base != published.auth_base ||
         edited.marking.api_base != published.marking.api_base ||
         edited.documents.api_base != published.documents.api_base;
}

SettingsSave save_settings(const Config& edited, const Config& published, bool clicked,
                           const std::vector<AvailableOrganization>& organizations,
                           const std::vector<AvailableCertificate>& certificates,
                           const SaveConfig& save) {
  const bool differ = addresses_differ(edited, published);
  const bool changed = !(edited == published);
  // Skips saving when nothing changed, or when an address differs and the button was not pressed;
  // e.g. an edited marking.api_base only shows ADDRESSES_CHANGED until the click.
  if (!clicked && !(changed && !differ)) {
    if (changed)
      return {false, std::string(ADDRESSES_CHANGED), std::nullopt};
    return {};
  }

  std::optional<std::string> failure =
      validate_selected_choices(edited, organizations, certificates);
  if (!failure) {
    if (auto saved = save(edited); !saved)
      failure = saved.error();
  }
  if (failure) {
    SettingsSave outcome{false, "Настройка не применена: " + *failure, std::nullopt};
    // Only a pressed button records the failure; an automatic save sets the status line alone.
    if (clicked)
      outcome.record = *failure;
    return outcome;
  }
  return {true, std::string(edited.refresh_enabled() ? SAVED_WITH_REFRESH : SAVED), std::nullopt};
}

}  // namespace plomix::tray
