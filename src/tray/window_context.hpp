#pragma once

// What the window's logic asks of the GUI toolkit in a frame. The window loop implements it with
// its native windows; tests implement it with a recorder, so that the logic runs without a window.

#include <chrono>
#include <string_view>

#include "tray/prompt.hpp"
#include "tray/row_guard.hpp"

namespace plomix::tray {

class WindowContext {
 public:
  virtual ~WindowContext() = default;

  // Makes the main window visible (it may be hidden).
  virtual void show() = 0;
  // Gives the main window the keyboard focus unless it has it.
  virtual void focus() = 0;
  // Asks the main window to close; the loop ends when the close is not cancelled.
  virtual void close() = 0;
  // True when the user asked to close the main window in this frame.
  [[nodiscard]] virtual bool close_requested() const = 0;
  // Cancels this frame's close request and hides the main window.
  virtual void cancel_close_and_hide() = 0;
  // Paints the main window in the next frame even while it is hidden.
  virtual void paint_while_hidden() = 0;
  // The next frame comes at the latest after `delay`.
  virtual void repaint_after(std::chrono::milliseconds delay) = 0;
  // Puts `text` on the system clipboard.
  virtual void copy_to_clipboard(std::string_view text) = 0;
  // Asks for the prompt window in this painted frame (the ui's first step while a site waits).
  virtual void request_prompt(PromptRequest request) = 0;
  // `row` of a list is drawn in this frame, and a click on one of its buttons ends in this frame
  // when `clicked`: whether the click is taken, which it is only when the row had stood at its
  // place on screen for the double-click time when the user pressed.
  [[nodiscard]] virtual bool row_click(const Row& row, bool clicked) = 0;
};

}  // namespace plomix::tray
