#include "platform/port_owner.hpp"
#include "local_server/local_server.hpp"
#include "util/utf.hpp"

namespace plomix::local_server {

std::optional<std::string> owner_text(std::string_view output) {
  std::string decoded = util::utf8_lossy(output);
  std::string_view trimmed = util::trim_whitespace(decoded);
  // Keep whole characters: the text is valid UTF-8 now, so every character starts at a byte
  // that is not a continuation byte.
  std::size_t characters = 0;
  std::size_t end = 0;
  for (; end < trimmed.size(); ++end) {
    bool starts_character = (static_cast<unsigned char>(trimmed[end]) & 0xC0) != 0x80;
    if (starts_character && characters++ == MAX_OWNER_CHARS)
      break;
  }
  trimmed = trimmed.substr(0, end);
  if (trimmed.empty())
    return std::nullopt;
  return std::string(trimmed);
}

runtime::Task<std::optional<std::string>> port_owner(std::uint16_t port) {
  // The lookup is cancelled (and its child killed) when it has not answered in time.
  auto looked_up = co_await runtime::timeout(PORT_OWNER_WAIT, platform::port_owner_lookup(port));
  if (!looked_up || !*looked_up)
    co_return std::nullopt;
  co_return owner_text(**looked_up);
}

}  // namespace plomix::local_server
