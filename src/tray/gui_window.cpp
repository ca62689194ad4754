#include "tray/gui_window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <optional>

#include "assets/images.hpp"
#include "platform/x11_window.hpp"
#include "tray/fonts.hpp"
#include "tray/look.hpp"
#include "tray/native_window.hpp"
#include "tray/palette.hpp"

namespace plomix::tray {
namespace {

constexpr const char* GLSL_VERSION = "#version 130";
// How long a show waits for the window to become visible before the loop goes on; a window that
// another client destroyed never does, and the next frame makes it again.
constexpr std::chrono::milliseconds SHOW_PATIENCE{100};

GLFWimage app_icon() {
  // GLFW copies the pixels; it never writes through the pointer.
  return {ICON_SIZE, ICON_SIZE, const_cast<unsigned char*>(assets::APP_ICON_RGBA)};  // NOLINT
}

}  // namespace

std::string last_glfw_error() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? description : "неизвестная ошибка";
}

Result<std::unique_ptr<GuiWindow>> GuiWindow::create(int width, int height,
                                                     const std::string& title, bool prompt,
                                                     std::atomic<bool>* input_seen) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "Plomix.tray");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "plomix-tray");
  if (prompt) {
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
  }
  GLFWwindow* window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
  if (window == nullptr)
    return fail("Не удалось создать окно: " + last_glfw_error());
  GLFWimage icon = app_icon();
  glfwSetWindowIcon(window, 1, &icon);

  auto gui = std::unique_ptr<GuiWindow>(new GuiWindow(window, prompt, input_seen));
  ImGuiContext* previous = ImGui::GetCurrentContext();
  gui->context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(gui->context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is remembered between runs
  io.MouseDoubleClickTime = std::chrono::duration<float>(DOUBLE_CLICK_TIME).count();
  apply_look(ImGui::GetStyle());
  Status fonts = prompt ? load_prompt_fonts(*io.Fonts) : load_main_fonts(*io.Fonts);
  if (!fonts) {
    ImGui::SetCurrentContext(previous);
    return fonts.failure();
  }
  glfwMakeContextCurrent(window);
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  ImGui_ImplOpenGL3_Init(GLSL_VERSION);
  gui->backends_ = true;
  gui->install_callbacks();
  // One frame that is never shown builds the font atlas and the GL objects now, so the
  // window's first real frame comes at once.
  gui->begin_frame();
  gui->end_frame(false);
  ImGui::SetCurrentContext(previous);
  return gui;
}

GuiWindow::~GuiWindow() {
  // The GL context of a window that the server no longer has is never made current again (the
  // driver would draw into a window it cannot ask about): its objects go with the context, and
  // the backend's shutdown runs with no context current, where GL calls do nothing. Every
  // request about the window now fails, and those errors say nothing new.
  std::optional<platform::x11::IgnoredErrors> ignored;
  if (gone_) {
    ignored.emplace(native(window_).display);
    glfwMakeContextCurrent(nullptr);
  } else if (backends_) {
    glfwMakeContextCurrent(window_);
  }
  if (backends_) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::SetCurrentContext(previous == context_ ? nullptr : previous);
  }
  if (context_ != nullptr)
    ImGui::DestroyContext(context_);
  glfwDestroyWindow(window_);
}

bool GuiWindow::visible() const {
  return glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0;
}

bool GuiWindow::exists() const {
  return platform::x11::window_exists(native(window_));
}

void GuiWindow::show() {
  input_.clear();
  rows_.unseen();
  // The window manager forgot the hidden window's state: ask for it again before mapping.
  platform::x11::skip_taskbar(native(window_));
  (void)platform::x11::show_window(native(window_), SHOW_PATIENCE);
  if (prompt_) {
    // Openbox drops "above" while mapping a window: ask for it once more.
    glfwSetWindowAttrib(window_, GLFW_FLOATING, GLFW_FALSE);
    glfwSetWindowAttrib(window_, GLFW_FLOATING, GLFW_TRUE);
  }
  // Focused as the toolkit's own show does, also when the wait ran out (the window may be slow).
  glfwFocusWindow(window_);
}

void GuiWindow::content_changed() {
  guard_.content_changed();
  input_.clear();
  if (!visible())
    return;
  // The window stays mapped, and the window system says nothing of a pointer that rests on it:
  // ask where it is.
  if (glfwGetWindowAttrib(window_, GLFW_HOVERED) != 0) {
    double x = 0;
    double y = 0;
    glfwGetCursorPos(window_, &x, &y);
    input_.pointer_moved(x, y);
  }
}

void GuiWindow::begin_frame() {
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(context_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // The pointer, buttons and keys of this frame come from the queue, not from the backend's
  // look at their present state; input meant for a hidden window is dropped.
  on_screen_ = visible();
  if (!on_screen_)
    input_.clear();
  if (input_.apply(ImGui::GetIO()))
    *input_seen_ = true;  // the rest in the frames that follow at once
  ImGui::NewFrame();
  input_.count_clicks(ImGui::GetIO());
}

void GuiWindow::end_frame(bool present) {
  ImGui::Render();
  if (!present) {
    rows_.unseen();
    return;
  }
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(PANEL_FILL.r / 255.0F, PANEL_FILL.g / 255.0F, PANEL_FILL.b / 255.0F, 1.0F);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  const Clock::time_point presented = Clock::now();
  guard_.frame_presented(presented, on_screen_);
  // A frame drawn into a window that was not mapped showed its rows to nobody.
  if (on_screen_)
    rows_.presented(presented);
  else
    rows_.unseen();
}

bool GuiWindow::row_click(const Row& row, bool clicked) {
  rows_.drawn(row);
  return clicked && rows_.take(row, input_.pressed_at(GLFW_MOUSE_BUTTON_LEFT), Clock::now());
}

void GuiWindow::make_current() {
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(context_);
}

GuiWindow& GuiWindow::of(GLFWwindow* window) {
  return *static_cast<GuiWindow*>(glfwGetWindowUserPointer(window));
}

template <class F>
void GuiWindow::forward(GLFWwindow* window, F&& callback) {
  GuiWindow& self = of(window);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(self.context_);
  callback();
  ImGui::SetCurrentContext(previous);
  *self.input_seen_ = true;
}

void GuiWindow::install_callbacks() {
  glfwSetWindowUserPointer(window_, this);
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
    forward(w, [&] { ImGui_ImplGlfw_WindowFocusCallback(w, focused); });
  });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
    forward(w, [&] {
      ImGui_ImplGlfw_CursorEnterCallback(w, entered);
      GuiWindow& self = of(w);
      if (entered == 0) {
        self.input_.pointer_left();
        return;
      }
      // GLFW reports where the pointer came in right after this call, unless that is where it
      // last reported the pointer to be (the pointer came back to the pixel it left, a window
      // was mapped under a resting pointer, or another window passed over it): then it came in
      // there. Not where the pointer is now: a window that reads its input late would take what
      // the pointer did on coming in as done where it went afterwards.
      self.input_.pointer_moved(self.pointer_x_, self.pointer_y_);
    });
  });
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) {
    forward(w, [&] {
      GuiWindow& self = of(w);
      self.pointer_x_ = x;
      self.pointer_y_ = y;
      self.input_.pointer_moved(x, y);
    });
  });
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int) {
    forward(w, [&] { of(w).button(button, action == GLFW_PRESS); });
  });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) {
    forward(w, [&] { of(w).input_.wheel(x, y); });
  });
  // The toolkit repeats a held key itself, as the backend leaves it to.
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int, int action, int) {
    if (action != GLFW_REPEAT)
      forward(w, [&] { of(w).input_.key(key, action == GLFW_PRESS); });
  });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
    forward(w, [&] { of(w).input_.character(c); });
  });
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) { forward(w, [&] { of(w).closing(); }); });
  glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { forward(w, [] {}); });
  glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) { forward(w, [] {}); });
}

void GuiWindow::button(int button, bool pressed) {
  const Clock::time_point read = Clock::now();
  const std::optional<Clock::time_point> at = input_time(
      window_, pressed ? platform::x11::InputKind::Press : platform::x11::InputKind::Release,
      button);
  if (!pressed) {
    input_.button(button, false);
    return;
  }
  // A press the prompt refuses never reaches the toolkit; its release then finds the button up.
  if (prompt_ && !guard_.take(at, read))
    return;
  const int clicks = button >= 0 && button < static_cast<int>(clicks_.size())
                         ? clicks_[button].press(at, read, static_cast<float>(pointer_x_),
                                                 static_cast<float>(pointer_y_))
                         : 1;
  input_.button(button, true, clicks, at);
}

void GuiWindow::closing() {
  const Clock::time_point read = Clock::now();
  const std::optional<Clock::time_point> at = input_time(window_, platform::x11::InputKind::Close);
  if (!prompt_)
    return;  // the settings window's close is the toolkit's mark, which its logic reads
  // The toolkit marks the window for each close, and two closes can come in one look at the
  // events: the prompt queues the closes it takes behind the input that came before them, and a
  // close it refuses leaves nothing.
  glfwSetWindowShouldClose(window_, GLFW_FALSE);
  if (guard_.take(at, read))
    input_.close();
}

}  // namespace plomix::tray
