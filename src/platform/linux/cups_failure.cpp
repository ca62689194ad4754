/*
 * Picks the first usable text: libcups's recorded words unless they are empty or equal the
 * system's text for error 0, then the text of the connection's errno, then the fallback.
 */
#include "platform/linux/cups_failure.hpp"

#include <system_error>

namespace plomix::platform {

std::string cups_failure_text(std::string_view recorded, int connection_error,
                              std::string_view fallback) {
  if (!recorded.empty() && recorded != std::generic_category().message(0))
    return std::string(recorded);
  if (connection_error != 0)
    return std::generic_category().message(connection_error);
  return std::string(fallback);
}

}  // namespace plomix::platform
