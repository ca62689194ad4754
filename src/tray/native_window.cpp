#include "tray/native_window.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace plomix::tray {

platform::x11::NativeWindow native(GLFWwindow* window) {
  return {glfwGetX11Display(), glfwGetX11Window(window)};
}

}  // namespace plomix::tray
