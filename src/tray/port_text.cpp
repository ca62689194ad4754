/*
 * Reads the port typed in the settings window, decides what the apply button should do with it,
 * and builds the line shown once a port is open.
 */
#include "tray/port_text.hpp"

namespace plomix::tray {

// Accepts an optional '+' followed by digits only, with a value from 1 to 65535. For example,
// "+080" gives 80, while "0", "65536" and "" give nothing.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Leading zeros keep the value small, so any length of them is read.
    if (value > 65535)
      return std::nullopt;
  }
  if (value == 0)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

PortApply port_apply(std::string_view text, std::optional<std::uint16_t> listening) {
  const auto port = parse_port_text(text);
  if (!port)
    return {PortApply::Kind::Refused, 0};
  // A listener with no port never equals a parsed port, so it always leads to Start.
  if (listening == port)
    return {PortApply::Kind::AlreadyServing, *port};
  return {PortApply::Kind::Start, *port};
}

std::string listening_line(std::uint16_t port) {
  const auto number = std::to_string(port);
  return "Порт " + number + " успешно открыт: http://127.0.0.1:" + number;
}

}  // namespace plomix::tray
