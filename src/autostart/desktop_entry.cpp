/*
 * Builds the text of the XDG autostart entry and reads an existing entry to decide whether a
 * desktop session would start it. The program path is escaped twice: first quoted as an Exec
 * argument, then written as a string value of the file. Paths that the file cannot carry are
 * rejected before any escaping. Reading scans the lines once and keeps the last Hidden and
 * X-GNOME-Autostart-enabled values of the main group.
 */
#include "autostart/desktop_entry.hpp"

#include <optional>

#include "autostart/texts.hpp"
#include "util/utf.hpp"

namespace plomix::autostart {
namespace {

// The path as one quoted argument of an Exec line.
std::string quoted_argument(std::string_view program) {
  // For /opt/a$b this gives "/opt/a\$b", and for 50% it gives "50%%".
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    if (c == '%')
      quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The Exec line written as a string value of the file.
std::string string_value(std::string_view text) {
  std::string value;
  for (char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        // For "/opt/a\$b" with its quotes this gives "/opt/a\\$b", which the reader's unescaping
        // turns back into the argument form.
        value += c;
    }
  }
  return value;
}

bool representable(std::string_view program) {
  if (!util::is_valid_utf8(program))
    return false;
  for (char c : program) {
    auto byte = static_cast<unsigned char>(c);
    // Line feed, tab and carriage return are let through because string_value writes them as
    // escapes; every other control byte, including 0x7f, is refused.
    bool control = byte < 0x20 || byte == 0x7f;
    if (control && c != '\n' && c != '\t' && c != '\r')
      return false;
  }
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// "true" or "1", "false" or "0", as GLib's key files read a boolean (the blanks around the
// value are already gone); anything else is no value.
std::optional<bool> boolean_value(std::optional<std::string_view> value) {
  if (value == "true" || value == "1")
    return true;
  if (value == "false" || value == "0")
    return false;
  return std::nullopt;
}

}  // namespace

bool starts_at_sign_in(std::string_view text) {
  std::optional<std::string_view> hidden;
  std::optional<std::string_view> enabled;
  bool in_main_group = false;
  while (!text.empty()) {
    // When no line feed is left, npos makes substr take the rest of the text, and the prefix
    // removal then empties it, which ends the loop.
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#')
      continue;
    if (line.front() == '[') {
      // Any other group header switches keys off until the next "[Desktop Entry]".
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos)
      continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "Hidden")
      hidden = value;
    else if (key == "X-GNOME-Autostart-enabled")
      enabled = value;
  }
  // A value that is not a boolean, or a key that is missing, leaves the entry on; for example
  // Hidden=yes still starts it.
  return boolean_value(hidden) != true && boolean_value(enabled) != false;
}

Result<std::string> exec_value(std::string_view program) {
  if (!representable(program))
    return fail(std::string(texts::UNSUPPORTED_PATH));
  return string_value(quoted_argument(program));
}

Result<std::string> desktop_entry(std::string_view program) {
  auto exec = exec_value(program);
  if (!exec)
    return exec;
  // The escaped Exec value is placed between fixed lines, so the path never reaches the file
  // unescaped.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Plomix.tray\n"
         "Comment=Печать и электронная подпись\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n";
}

}  // namespace plomix::autostart
