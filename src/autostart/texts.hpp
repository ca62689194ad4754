#pragma once

// The failure texts of the start-with-sign-in setting, shared by the Windows and the Linux
// functions so that both report the same lines.

#include <string>
#include <string_view>

namespace plomix::autostart::texts {

inline constexpr std::string_view EXECUTABLE_NOT_FOUND = "Не удалось найти файл приложения";
inline constexpr std::string_view UNSUPPORTED_PATH =
    "Путь к приложению содержит неподдерживаемые символы";
inline constexpr std::string_view CHECK_FAILED = "Не удалось проверить автозапуск Windows";
inline constexpr std::string_view CHECK_TASK_FAILED = "Не удалось проверить задачу автозапуска";
inline constexpr std::string_view DELETE_TASK_FAILED =
    "Не удалось удалить прежнюю задачу автозапуска";
inline constexpr std::string_view SET_UP_FAILED = "Не удалось настроить автозапуск Windows";
inline constexpr std::string_view ENABLE_FAILED = "Не удалось включить автозапуск Windows";
inline constexpr std::string_view DISABLE_FAILED = "Не удалось отключить автозапуск Windows";

// "{context}: {reason}", the form of every failure that has a reason.
[[nodiscard]] inline std::string with_reason(std::string_view context, std::string_view reason) {
  std::string text(context);
  text += ": ";
  text += reason;
  return text;
}

}  // namespace plomix::autostart::texts
