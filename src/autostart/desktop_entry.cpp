#include "autostart/desktop_entry.hpp"

#include "autostart/texts.hpp"
#include "util/utf.hpp"

namespace plomix::autostart {
namespace {

// The path as one quoted argument of an Exec line.
std::string quoted_argument(std::string_view program) {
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
    bool control = byte < 0x20 || byte == 0x7f;
    if (control && c != '\n' && c != '\t' && c != '\r')
      return false;
  }
  return true;
}

}  // namespace

Result<std::string> exec_value(std::string_view program) {
  if (!representable(program))
    return fail(std::string(texts::UNSUPPORTED_PATH));
  return string_value(quoted_argument(program));
}

Result<std::string> desktop_entry(std::string_view program) {
  auto exec = exec_value(program);
  if (!exec)
    return exec;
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
