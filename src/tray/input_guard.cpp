#include "tray/input_guard.hpp"

#include <algorithm>

namespace plomix::tray {

bool InputGuard::take(InputClock::time_point at) {
  const bool after_previous = !previous_ || at >= *previous_ + DOUBLE_CLICK_TIME;
  // The latest seen, should the window system hand an older time on after a newer one.
  previous_ = previous_ ? std::max(*previous_, at) : at;
  return after_previous && shown_ && at >= *shown_ + DOUBLE_CLICK_TIME;
}

}  // namespace plomix::tray
