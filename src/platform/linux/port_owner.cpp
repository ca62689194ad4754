#include "platform/port_owner.hpp"

#include <string>
#include <vector>

#include "platform/captured_process.hpp"
#include "platform/linux/ss_output.hpp"

namespace plomix::platform {

runtime::Task<std::optional<std::string>> port_owner_lookup(std::uint16_t port) {
  // "sport = :N" selects the listening sockets of that local port on every address.
  std::vector<std::string> arguments{"-H", "-ltnp", "sport = :" + std::to_string(port)};
  auto ran = co_await run_captured("/usr/bin/ss", std::move(arguments));
  if (!ran || ran->exit_code != 0)
    co_return std::nullopt;
  co_return linux_ss::owners_from_ss_output(ran->standard_output);
}

}  // namespace plomix::platform
