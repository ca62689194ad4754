#pragma once

// Successive clicks of one mouse button, counted as desktops count them: a press that comes within
// the double-click time after the previous press, near where that one was made, continues its
// count (2 for the second press of a double click, 3 for a triple click's third); any other press
// starts at 1. Times are when the user pressed (the window system's time stamps), not when the
// program read the press: a program that is busy between two presses reads them far apart, and
// they are still one double click.

#include <optional>

#include "tray/input_guard.hpp"

namespace plomix::tray {

class ClickCounter {
 public:
  // Presses this close to the previous one, in window points, are at its spot (the toolkit's
  // distance for a double click).
  static constexpr float SAME_SPOT = 6.0F;

  // A press the user made at `at` at (x, y), read at `read`: its count. One whose time is not
  // known (`at` is nothing) continues the count, as a double click's second press at the least,
  // so that it does nothing that only a single click may do; it counts as made when it was read.
  [[nodiscard]] int press(std::optional<InputClock::time_point> at, InputClock::time_point read,
                          float x, float y);

 private:
  std::optional<InputClock::time_point> previous_;
  float x_ = 0;
  float y_ = 0;
  int count_ = 0;
};

}  // namespace plomix::tray
