/*
 * Drives a Dear ImGui context with no window, one frame at a time. The constructor sets up the IO,
 * maps the ImGui keys to GLFW key codes and builds the font atlas. After that, every frame runs
 * NewFrame, the caller's contents and then Render. step hands over one batch of queued input
 * before a frame. run keeps doing that while the queue's apply returns true, up to 100 frames. It
 * then draws one frame with nothing new, applies once more and draws a last frame.
 */
#include "support/headless_toolkit.hpp"

#include <GLFW/glfw3.h>

#include <utility>

namespace plomix::tray::testing {

HeadlessToolkit::HeadlessToolkit(ImVec2 display, Status (*fonts)(ImFontAtlas&))
    : context_(ImGui::CreateContext()) {
  ImGuiIO& io = ImGui::GetIO();
  // No imgui.ini is read or written, so tests don't share saved window state.
  io.IniFilename = nullptr;
  io.DisplaySize = display;
  // NewFrame asserts that the delta time is positive, so a fixed 60 Hz step stands in for a real
  // clock.
  io.DeltaTime = 1.0F / 60;
  const std::pair<ImGuiKey_, int> keys[] = {
      {ImGuiKey_Tab, GLFW_KEY_TAB},
      {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
      {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},
      {ImGuiKey_UpArrow, GLFW_KEY_UP},
      {ImGuiKey_DownArrow, GLFW_KEY_DOWN},
      {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
      {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN},
      {ImGuiKey_Home, GLFW_KEY_HOME},
      {ImGuiKey_End, GLFW_KEY_END},
      {ImGuiKey_Insert, GLFW_KEY_INSERT},
      {ImGuiKey_Delete, GLFW_KEY_DELETE},
      {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
      {ImGuiKey_Space, GLFW_KEY_SPACE},
      {ImGuiKey_Enter, GLFW_KEY_ENTER},
      {ImGuiKey_Escape, GLFW_KEY_ESCAPE},
      {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
      {ImGuiKey_A, GLFW_KEY_A},
      {ImGuiKey_C, GLFW_KEY_C},
      {ImGuiKey_V, GLFW_KEY_V},
      {ImGuiKey_X, GLFW_KEY_X},
      {ImGuiKey_Y, GLFW_KEY_Y},
      {ImGuiKey_Z, GLFW_KEY_Z},
  };
  // Input from the queue uses the GLFW codes these entries map.
  for (auto [key, code] : keys)
    io.KeyMap[key] = code;
  if (fonts != nullptr)
    loaded = fonts(*io.Fonts);
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // NewFrame needs a built atlas; the pixels are only built, never uploaded.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

HeadlessToolkit::~HeadlessToolkit() {
  ImGui::DestroyContext(context_);
}

void HeadlessToolkit::frame(const std::function<void()>& contents, const InputQueue* queue) {
  ImGui::NewFrame();
  // Called after NewFrame, on the IO of the frame now being drawn.
  if (queue != nullptr)
    queue->count_clicks(ImGui::GetIO());
  contents();
  ImGui::Render();
}

void HeadlessToolkit::step(InputQueue& queue, const std::function<void()>& contents) {
  queue.apply(ImGui::GetIO());
  frame(contents, &queue);
}

void HeadlessToolkit::run(InputQueue& queue, const std::function<void()>& contents) {
  for (int frames = 0; frames < 100 && queue.apply(ImGui::GetIO()); ++frames)
    frame(contents, &queue);
  // The queue is drained here, so this frame and the last one let a release take effect.
  frame(contents, &queue);
  queue.apply(ImGui::GetIO());
  frame(contents, &queue);
}

}  // namespace plomix::tray::testing
