#pragma once

// The XDG autostart entry's text. A desktop session reads the file as a Desktop Entry: its Exec
// value is first unescaped as a string of the file and then split into arguments, so the path
// is escaped for both steps.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace plomix::autostart {

inline constexpr std::string_view ENTRY_FILE_NAME = "Plomix.tray.desktop";

// The Exec value that starts `program` with no arguments: the path in double quotes with `"`,
// `` ` ``, `$` and `\` preceded by a backslash and `%` doubled, then written as a string value
// (each backslash doubled; line feed, tab and carriage return as \n, \t and \r). A path that is
// not valid UTF-8 or holds another control character, which the file cannot carry, fails with
// "Путь к приложению содержит неподдерживаемые символы".
[[nodiscard]] Result<std::string> exec_value(std::string_view program);

// The whole entry, ending with a line feed.
[[nodiscard]] Result<std::string> desktop_entry(std::string_view program);

// Whether a desktop session starts the entry whose text is `text`: not when its [Desktop Entry]
// group sets Hidden to true or X-GNOME-Autostart-enabled to false, which is how the desktops'
// startup settings switch an entry off in the user's own file. As a Desktop Entry reader does:
// only keys of that group count (a localised key such as Hidden[ru] is another key); lines may be
// indented; lines starting with "#" are comments; white space around "=" and at the end of a
// value is ignored; a later line of the same key replaces an earlier one; a boolean is "true" or
// "1", "false" or "0" exactly (as GLib's key files, which the sessions use, read one), and any
// other value counts as not given.
[[nodiscard]] bool starts_at_sign_in(std::string_view text);

}  // namespace plomix::autostart
