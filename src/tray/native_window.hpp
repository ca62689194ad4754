#pragma once

// The X11 handles of a GLFW window, kept apart so that Xlib's macros stay out of the window code.

#include <chrono>
#include <optional>

#include "platform/x11_input_times.hpp"
#include "platform/x11_window.hpp"

struct GLFWwindow;

namespace plomix::tray {

[[nodiscard]] platform::x11::NativeWindow native(GLFWwindow* window);

// From now on the times of the user's input on the toolkit's display are recorded (once, after
// the toolkit is initialised and before it makes a window).
void record_input_times();

// When the user made the event that the toolkit hands on now for `window`: a press or release of
// the toolkit's `button`, or a close; nothing when its time stamp is not known.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> input_time(
    GLFWwindow* window, platform::x11::InputKind kind, int button = 0);

}  // namespace plomix::tray
