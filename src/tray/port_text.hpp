#pragma once

// The port card of the page Печать: how the typed port text is read and what "Применить порт"
// does with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plomix::tray {

inline constexpr std::string_view PORT_TEXT_INVALID = "Порт должен быть целым числом от 1 до 65535";

// The whole text, untrimmed: an optional single "+" and one or more decimal digits (leading zeros
// allowed) whose value is 1 to 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_port_text(std::string_view text);

// What a click on "Применить порт" leads to.
struct PortApply {
  enum class Kind {
    Refused,         // the text is not a port: show PORT_TEXT_INVALID
    AlreadyServing,  // the server listens on that port already: only clear the message
    Start,           // start the port job with `port`
  };
  Kind kind = Kind::Refused;
  std::uint16_t port = 0;

  bool operator==(const PortApply&) const = default;
};

// `listening` is the port of the server's status (none while it is stopped on an error).
[[nodiscard]] PortApply port_apply(std::string_view text, std::optional<std::uint16_t> listening);

// The card's line for a listening server: "Порт {} успешно открыт: http://127.0.0.1:{}".
[[nodiscard]] std::string listening_line(std::uint16_t port);

}  // namespace plomix::tray
