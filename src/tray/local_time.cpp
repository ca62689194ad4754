#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "tray/widgets.hpp"

namespace plomix::tray {

std::string local_time(std::uint64_t unix_seconds) {
  constexpr std::string_view UNKNOWN = "дата неизвестна";
  if (unix_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::string(UNKNOWN);
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // The system's zone rules (daylight saving included) give the offset at that instant; a year
  // the calendar cannot hold fails here.
  if (::localtime_r(&seconds, &local) == nullptr)
    return std::string(UNKNOWN);
  char buffer[64];
  const std::size_t written = std::strftime(buffer, sizeof buffer, "%d.%m.%Y %H:%M", &local);
  if (written == 0)
    return std::string(UNKNOWN);
  return std::string(buffer, written);
}

}  // namespace plomix::tray
