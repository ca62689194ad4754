#pragma once

// A toolkit context without a window or a display, drawn frame by frame. Its frames take their
// input from an InputQueue as the window's own loop does, with the GLFW key codes that the
// toolkit's GLFW backend maps.

#include <functional>

#include <imgui.h>

#include "tray/input_queue.hpp"
#include "util/result.hpp"

namespace plomix::tray::testing {

class HeadlessToolkit {
 public:
  // `display` is the size of the area drawn; `fonts` adds the faces (without it the toolkit's
  // own font is drawn).
  explicit HeadlessToolkit(ImVec2 display, Status (*fonts)(ImFontAtlas&) = nullptr);
  ~HeadlessToolkit();
  HeadlessToolkit(const HeadlessToolkit&) = delete;
  HeadlessToolkit& operator=(const HeadlessToolkit&) = delete;

  // One frame of `contents`, with no input, or with what `queue` handed over just before it.
  void frame(const std::function<void()>& contents, const InputQueue* queue = nullptr);
  // One frame with what the queue hands over.
  void step(InputQueue& queue, const std::function<void()>& contents);
  // Frames until the queue is empty, and two more for a button's release to act.
  void run(InputQueue& queue, const std::function<void()>& contents);

  // What adding the fonts gave.
  Status loaded;

 private:
  ImGuiContext* context_;
};

}  // namespace plomix::tray::testing
