#pragma once

// The X11 handles of a GLFW window, kept apart so that Xlib's macros stay out of the window code.

#include "platform/x11_window.hpp"

struct GLFWwindow;

namespace plomix::tray {

[[nodiscard]] platform::x11::NativeWindow native(GLFWwindow* window);

}  // namespace plomix::tray
