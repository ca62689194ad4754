#pragma once

// Start with sign-in. The Linux build writes an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/Plomix.tray.desktop" whose Exec line starts the running
// executable; the setting is on while that file exists and does not switch itself off (the
// desktops' startup settings write Hidden=true or X-GNOME-Autostart-enabled=false into it to
// turn it off). The former scheduled task of the Windows
// build never exists here. Everything blocks on the file system and runs on the runtime's
// blocking pool. Failures are one line of text for the window to show.

#include <functional>
#include <string>

#include "util/result.hpp"

namespace plomix::autostart {

// Where the running executable is, or the failure text to report.
using ExecutableLookup = std::function<Result<std::string>()>;

// The path of the running executable, or "Не удалось найти файл приложения: {}".
[[nodiscard]] Result<std::string> executable_path();

// Whether the autostart entry exists; the former task never does on Linux.
[[nodiscard]] Result<bool> entry_exists();
[[nodiscard]] Result<bool> former_task_exists();
// Whether the entry exists and a desktop session starts it.
[[nodiscard]] Result<bool> entry_enabled();

// On when the entry is enabled, or else when the former task exists.
[[nodiscard]] Result<bool> is_enabled();

// On: writes the entry for the running executable (as a whole: a reader sees the old entry or
// the new one). Off: removes it when it is there.
[[nodiscard]] Status set_enabled(bool on);
// The same for the executable that `executable` names.
[[nodiscard]] Status set_enabled(bool on, const ExecutableLookup& executable);

}  // namespace plomix::autostart
