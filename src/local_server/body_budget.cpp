/*
 * Counts the body budget in semaphore permits of one unit each; reserve gathers a body's units one
 * permit at a time, under a mutex.
 */
#include "local_server/detail/body_budget.hpp"

#include <algorithm>

namespace plomix::local_server::detail {

BodyBudget::BodyBudget(std::size_t bytes)
    : units_(std::max<std::size_t>(1, bytes / UNIT_BYTES)), memory_(units_) {}

runtime::Task<BodyReservation> BodyBudget::reserve(std::size_t bytes) {
  // Rounds up and caps at the total, so 1 MiB + 1 byte takes 2 units and 0 bytes still takes 1.
  std::size_t wanted = std::clamp<std::size_t>((bytes + UNIT_BYTES - 1) / UNIT_BYTES, 1, units_);
  auto gathering = co_await gathering_.lock();
  std::vector<runtime::SemaphorePermit> units;
  units.reserve(wanted);
  while (units.size() < wanted)
    units.push_back(co_await memory_.acquire());
  co_return BodyReservation(std::move(units));
}

}  // namespace plomix::local_server::detail
