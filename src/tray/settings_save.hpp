#pragma once

// The rule by which the window's edited configuration becomes the saved and published one on the
// page Честный знак и СУЗ: every change is applied in the frame it is made, except while one of
// the three service addresses differs from the published value; then only "Сохранить настройки"
// applies.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "tray/choice_rules.hpp"
#include "util/result.hpp"

namespace plomix::tray {

inline constexpr std::string_view SAVE_BUTTON = "Сохранить настройки";
inline constexpr std::string_view SAVED_WITH_REFRESH =
    "Настройки применены. Проверяем срок токена и при необходимости обновляем его";
inline constexpr std::string_view SAVED = "Настройки сохранены и применены";
inline constexpr std::string_view ADDRESSES_CHANGED =
    "Адреса изменены. Нажмите «Сохранить настройки»";
inline constexpr std::string_view SETTINGS_SOURCE = "Настройки";

// auth_base, marking.api_base or documents.api_base of `edited` is not byte for byte the published.
[[nodiscard]] bool addresses_differ(const Config& edited, const Config& published);

// The outcome of one frame's saving step.
struct SettingsSave {
  bool publish = false;               // `edited` was saved: publish a copy of it
  std::optional<std::string> status;  // the new status line; none leaves it as it is
  std::optional<std::string> record;  // a line to record under "Настройки"
};

// Writes the configuration (validating it first): Config::save in the window.
using SaveConfig = std::function<Status(const Config&)>;

// One frame's saving step. `clicked`: "Сохранить настройки" was pressed in this frame.
[[nodiscard]] SettingsSave save_settings(const Config& edited, const Config& published,
                                         bool clicked,
                                         const std::vector<AvailableOrganization>& organizations,
                                         const std::vector<AvailableCertificate>& certificates,
                                         const SaveConfig& save);

}  // namespace plomix::tray
