#include "tray/click_count.hpp"

#include <algorithm>

namespace plomix::tray {

int ClickCounter::press(std::optional<InputClock::time_point> at, InputClock::time_point read,
                        float x, float y) {
  const InputClock::time_point made = at.value_or(read);
  const float dx = x - x_;
  const float dy = y - y_;
  const bool continues = previous_ && made < *previous_ + DOUBLE_CLICK_TIME &&
                         dx * dx + dy * dy < SAME_SPOT * SAME_SPOT;
  count_ = continues || !at ? std::max(count_, 1) + 1 : 1;
  // The latest seen, should the window system hand an older time on after a newer one.
  previous_ = previous_ ? std::max(*previous_, made) : made;
  x_ = x;
  y_ = y;
  return count_;
}

}  // namespace plomix::tray
