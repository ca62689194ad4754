#pragma once

// Which presses and closes a window that asks the user for a decision takes, as the permission
// dialogs of web browsers do: a press that comes within the double-click time after what it would
// answer was first on screen was meant for what was there before, and one that comes within that
// time after the previous press or close, taken or not, is part of a user still clicking fast.
// Times are when the user acted (the window system's time stamps), not when the program read the
// input: a program that stalls never shortens the wait. A press whose time is not known is
// refused: it fails closed.

#include <chrono>
#include <optional>

namespace plomix::tray {

using InputClock = std::chrono::steady_clock;

// Presses closer together than this are one gesture, a double click: the desktops' usual
// double-click time (400 ms on GTK and KDE, 500 ms on Windows).
inline constexpr std::chrono::milliseconds DOUBLE_CLICK_TIME{500};

class InputGuard {
 public:
  // The window asks about something new, not on screen yet.
  void content_changed() { shown_.reset(); }
  // A frame of what the window asks about was presented at `at`, into a window that was on
  // screen (mapped) when the frame was drawn, or not. The first frame on screen is when the
  // content was first on screen; one drawn into a window the window manager has not mapped yet
  // was seen by nobody.
  void frame_presented(InputClock::time_point at, bool on_screen) {
    if (on_screen && !shown_)
      shown_ = at;
  }

  // A press or close that the user made at `at`, read at `read`: whether it answers what is on
  // screen. It counts as the previous one for those that follow, also when it is refused. One
  // whose time is not known (`at` is nothing) is refused, and counts as made when it was read.
  [[nodiscard]] bool take(std::optional<InputClock::time_point> at, InputClock::time_point read);

 private:
  std::optional<InputClock::time_point> shown_;
  std::optional<InputClock::time_point> previous_;
};

}  // namespace plomix::tray
