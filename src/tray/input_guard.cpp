#include "tray/input_guard.hpp"

#include <algorithm>

namespace plomix::tray {

bool InputGuard::take(std::optional<InputClock::time_point> at, InputClock::time_point read) {
  // Made by the time it was read at the latest: the wait for the presses that follow counts from
  // there.
  const InputClock::time_point made = at.value_or(read);
  const bool after_previous = !previous_ || made >= *previous_ + DOUBLE_CLICK_TIME;
  // The latest seen, should the window system hand an older time on after a newer one.
  previous_ = previous_ ? std::max(*previous_, made) : made;
  return at && after_previous && shown_ && made >= *shown_ + DOUBLE_CLICK_TIME;
}

}  // namespace plomix::tray
