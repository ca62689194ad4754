#pragma once

#include <filesystem>
#include <optional>

namespace plomix::platform {

// The current user's roaming application-data folder: $XDG_CONFIG_HOME, else ~/.config.
// Nothing when neither it nor the home folder can be found.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data_dir();

// The folder whose desktop entries a desktop session starts at sign-in: "autostart" in
// $XDG_CONFIG_HOME, else in ~/.config. Nothing when neither can be found.
[[nodiscard]] std::optional<std::filesystem::path> user_autostart_dir();

// The current user's local data folder: $XDG_DATA_HOME, else ~/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> local_data_dir();

}  // namespace plomix::platform
