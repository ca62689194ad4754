#pragma once

// One native window with the Dear ImGui context that draws it: GLFW with OpenGL 3, the window's
// input queue, for the print-permission prompt the guard that judges its presses and closes, and
// for the settings window the guard of the rows of its lists.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "tray/click_count.hpp"
#include "tray/input_guard.hpp"
#include "tray/input_queue.hpp"
#include "tray/row_guard.hpp"
#include "util/result.hpp"

struct GLFWwindow;
struct ImGuiContext;

namespace plomix::tray {

// The program's icon is 64 x 64 pixels, in the window's title bar and in the tray.
inline constexpr int ICON_SIZE = 64;

// What GLFW said of its latest error.
[[nodiscard]] std::string last_glfw_error();

// GLFW's input callbacks are installed per window and make that window's context current first,
// so input never lands in the other window's context; pointer, buttons, keys and text go through
// the window's InputQueue, each press with its click count by when the user pressed. The prompt's
// presses and closes pass its InputGuard first.
class GuiWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // `input_seen` is set whenever the window is given input, so that the loop draws the frames
  // that follow at once.
  static Result<std::unique_ptr<GuiWindow>> create(int width, int height, const std::string& title,
                                                   bool prompt, std::atomic<bool>* input_seen);
  ~GuiWindow();

  GuiWindow(const GuiWindow&) = delete;
  GuiWindow& operator=(const GuiWindow&) = delete;

  [[nodiscard]] GLFWwindow* window() const { return window_; }
  [[nodiscard]] bool visible() const;
  // Asks the X server whether the window still exists (another client may have destroyed it).
  [[nodiscard]] bool exists() const;
  // The window is gone: let it go without touching it.
  void mark_gone() { gone_ = true; }

  // Maps the window, kept off the taskbar (and the prompt above the others), and gives it the
  // keyboard. Nothing of what an earlier showing was given acts in this one.
  void show();

  // The window shows something new: what it was given for the old content is dropped, and its
  // presses and closes wait until the new content has been on screen for a while (from the
  // first frame presented while the window is mapped).
  void content_changed();
  // The prompt, before a frame: whether what it was given next is a close that the window
  // manager asked for and the prompt took; then it is the answer, in the place the user gave it.
  [[nodiscard]] bool take_close() { return input_.take_close(); }

  // The settings window: `row` of a list is drawn in this frame, and a click on it ends in this
  // frame when `clicked`. Whether the click is taken: the row had stood at its place on screen
  // for the double-click time when the user pressed (RowGuard).
  [[nodiscard]] bool row_click(const Row& row, bool clicked);
  // Another of the program's windows came over this one or went: what it shows is seen anew.
  void overlapped() { rows_.unseen(); }

  // Makes this window's GL and ImGui contexts current and starts a frame.
  void begin_frame();
  // Ends the frame; draws and shows it only when `present` (nobody sees a hidden window, and
  // drawing it would delay the prompt that its frame asks for). A frame shown is on screen from
  // then on, for the rows it shows.
  void end_frame(bool present);

  void make_current();

 private:
  GuiWindow(GLFWwindow* window, bool prompt, std::atomic<bool>* input_seen)
      : window_(window), prompt_(prompt), input_seen_(input_seen) {}

  static GuiWindow& of(GLFWwindow* window);

  // Runs a backend callback in this window's context.
  template <class F>
  static void forward(GLFWwindow* window, F&& callback);

  void install_callbacks();

  // The time of every button event is taken, a release's too, so that each finds its own. A
  // press is counted as a click by that time.
  void button(int button, bool pressed);

  // The window manager asks the window to close (the toolkit has marked it so).
  void closing();

  GLFWwindow* window_;
  bool prompt_;
  std::atomic<bool>* input_seen_;
  InputQueue input_;
  // The pointer's place as GLFW last reported it, in the window (GLFW starts from its corner).
  double pointer_x_ = 0;
  double pointer_y_ = 0;
  InputGuard guard_;
  RowGuard rows_;
  bool on_screen_ = false;              // the window was mapped when the frame being drawn began
  std::array<ClickCounter, 8> clicks_;  // one for each of the toolkit's buttons
  ImGuiContext* context_ = nullptr;
  bool backends_ = false;
  bool gone_ = false;
};

}  // namespace plomix::tray
