#include "tray/native_window.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace plomix::tray {
namespace {

// X's number of the toolkit's mouse button: the toolkit gives the right button 1 and the middle 2,
// and leaves out X's wheel buttons 4 to 7.
int x_button(int button) {
  switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT:
      return Button1;
    case GLFW_MOUSE_BUTTON_RIGHT:
      return Button3;
    case GLFW_MOUSE_BUTTON_MIDDLE:
      return Button2;
    default:
      return button + 5;
  }
}

}  // namespace

platform::x11::NativeWindow native(GLFWwindow* window) {
  return {glfwGetX11Display(), glfwGetX11Window(window)};
}

void record_input_times() {
  platform::x11::record_input_times(glfwGetX11Display());
}

std::optional<std::chrono::steady_clock::time_point> input_time(GLFWwindow* window,
                                                                platform::x11::InputKind kind,
                                                                int button) {
  const bool is_button = kind != platform::x11::InputKind::Close;
  return platform::x11::take_input_time(native(window), kind, is_button ? x_button(button) : 0);
}

}  // namespace plomix::tray
