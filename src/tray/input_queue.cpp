#include "tray/input_queue.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace plomix::tray {

namespace {

bool modifier(int key) {
  return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER;
}

}  // namespace

void InputQueue::pointer_moved(double x, double y) {
  events_.emplace_back(Move{static_cast<float>(x), static_cast<float>(y)});
}

void InputQueue::pointer_left() {
  events_.emplace_back(Leave{});
}

void InputQueue::button(int button, bool pressed, int clicks,
                        std::optional<InputClock::time_point> at) {
  if (button >= 0 && button < BUTTONS)
    events_.emplace_back(Button{button, pressed, clicks, at});
}

void InputQueue::wheel(double x, double y) {
  events_.emplace_back(Wheel{static_cast<float>(x), static_cast<float>(y)});
}

void InputQueue::key(int key, bool pressed) {
  constexpr int KEYS = sizeof(ImGuiIO::KeysDown) / sizeof(ImGuiIO::KeysDown[0]);
  if (key >= 0 && key < KEYS)
    events_.emplace_back(Key{key, pressed});
}

void InputQueue::character(unsigned int code) {
  events_.emplace_back(Character{code});
}

void InputQueue::close() {
  events_.emplace_back(Close{});
}

bool InputQueue::take_close() {
  if (events_.empty() || !std::holds_alternative<Close>(events_.front()))
    return false;
  events_.pop_front();
  return true;
}

void InputQueue::clear() {
  events_.clear();
  std::fill(std::begin(down_), std::end(down_), false);
  std::fill(std::begin(pressed_at_), std::end(pressed_at_), std::nullopt);
  inside_ = false;
  cleared_ = true;
}

bool InputQueue::apply(ImGuiIO& io) {
  std::fill(std::begin(clicks_), std::end(clicks_), 0);
  if (std::exchange(cleared_, false)) {
    // Keys held in the showing before are up too; the pointer and buttons follow below.
    io.ClearInputKeys();
    io.ClearInputCharacters();
    publish(io);
    return !events_.empty();
  }

  bool moved = false;
  bool wheeled = false;
  bool typed = false;
  bool button_changed[BUTTONS] = {};
  bool any_button = false;
  std::vector<int> keys_changed;
  bool other_key = false;  // a key that is no modifier changed in this frame
  auto key_changed = [&](int key) {
    for (int changed : keys_changed)
      if (changed == key)
        return true;
    return false;
  };

  while (!events_.empty()) {
    const Event& event = events_.front();
    const bool taken = std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Move> || std::is_same_v<E, Leave>) {
            // A press or release is seen where it happened; the pointer moves on next frame.
            if (any_button || wheeled || !keys_changed.empty() || typed)
              return false;
            if constexpr (std::is_same_v<E, Move>) {
              x_ = e.x;
              y_ = e.y;
              inside_ = true;
            } else {
              // A held button keeps the pointer's events coming from outside the window.
              inside_ = std::any_of(std::begin(down_), std::end(down_), [](bool d) { return d; });
            }
            moved = true;
          } else if constexpr (std::is_same_v<E, Button>) {
            if (button_changed[e.button] || wheeled)
              return false;
            down_[e.button] = e.pressed;
            clicks_[e.button] = e.pressed ? e.clicks : 0;
            if (e.pressed)
              pressed_at_[e.button] = e.at;
            button_changed[e.button] = true;
            any_button = true;
          } else if constexpr (std::is_same_v<E, Wheel>) {
            if (moved || any_button)
              return false;
            io.MouseWheelH += e.x;
            io.MouseWheel += e.y;
            wheeled = true;
          } else if constexpr (std::is_same_v<E, Key>) {
            // The toolkit reads the modifiers as they are when the frame ends: a key that
            // changed with Ctrl held (Ctrl+A as xdotool gives it: Ctrl down, A down, Ctrl up,
            // A up) must see Ctrl as it was then.
            if (key_changed(e.key) || typed || any_button || (modifier(e.key) && other_key))
              return false;
            io.KeysDown[e.key] = e.pressed;
            keys_changed.push_back(e.key);
            other_key = other_key || !modifier(e.key);
          } else if constexpr (std::is_same_v<E, Character>) {
            if (!keys_changed.empty() || any_button || moved || wheeled)
              return false;
            io.AddInputCharacter(e.code);
            typed = true;
          } else {
            return false;  // take_close() takes it before a frame
          }
          return true;
        },
        event);
    if (!taken)
      break;
    events_.pop_front();
  }

  publish(io);
  return !events_.empty();
}

void InputQueue::count_clicks(ImGuiIO& io) const {
  for (int i = 0; i < BUTTONS; ++i) {
    if (clicks_[i] == 0 || !io.MouseClicked[i])
      continue;
    io.MouseClickedCount[i] = static_cast<ImU16>(clicks_[i]);
    io.MouseClickedLastCount[i] = io.MouseClickedCount[i];
    io.MouseDoubleClicked[i] = clicks_[i] == 2;
  }
}

std::optional<InputClock::time_point> InputQueue::pressed_at(int button) const {
  if (button < 0 || button >= BUTTONS)
    return std::nullopt;
  return pressed_at_[button];
}

void InputQueue::publish(ImGuiIO& io) const {
  // Each frame, not only when something changed: the backend sets both from the window system's
  // present state when the frame starts.
  io.MousePos = inside_ ? ImVec2(x_, y_) : ImVec2(-FLT_MAX, -FLT_MAX);
  for (int i = 0; i < BUTTONS; ++i)
    io.MouseDown[i] = down_[i];
  io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

}  // namespace plomix::tray
