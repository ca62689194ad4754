#pragma once

// Start with sign-in on Windows: a value under the current user's Run key, written and removed
// with reg.exe, and the scheduled task of the same name that older versions created, which still
// counts as autostart being on and is deleted with schtasks.exe whenever the setting changes. The
// tools are run through a command runner; everything here blocks until they end.

#include <string>
#include <string_view>

#include "autostart/autostart.hpp"
#include "platform/command_runner.hpp"
#include "util/result.hpp"

namespace plomix::autostart::windows {

inline constexpr std::string_view RUN_KEY =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The name of the Run value and of the former scheduled task.
inline constexpr std::string_view ENTRY_NAME = "Plomix.tray";
inline constexpr std::string_view REG = "reg.exe";
inline constexpr std::string_view SCHTASKS = "schtasks.exe";

// Whether the Run value exists (reg.exe query exits with 0).
[[nodiscard]] Result<bool> registry_entry_exists(platform::CommandRunner& runner);
// Whether the former scheduled task exists (schtasks.exe /Query exits with 0).
[[nodiscard]] Result<bool> task_exists(platform::CommandRunner& runner);
// Deletes the former scheduled task.
[[nodiscard]] Status delete_task(platform::CommandRunner& runner);
// Nothing for status 0; otherwise "{context}: {standard error, decoded and trimmed}".
[[nodiscard]] Status ensure_success(const platform::CommandOutput& output,
                                    std::string_view context);
// On: writes the Run value with the quoted executable path, then deletes the former task if it
// exists. Off: deletes the Run value if it exists, then the former task if it exists. What the
// tools did before a failure stays done.
[[nodiscard]] Status set_enabled(platform::CommandRunner& runner, bool on,
                                 const ExecutableLookup& executable);
// On when the Run value exists, or else when the former task exists.
[[nodiscard]] Result<bool> is_enabled(platform::CommandRunner& runner);

// The Run value's data: the path in double quotes, so that a path with spaces starts correctly.
[[nodiscard]] std::string quoted_path(std::string_view path);

}  // namespace plomix::autostart::windows
