#pragma once

// The input of one window, kept in the order the window system delivered it and handed to the
// toolkit a frame at a time.
//
// The toolkit (Dear ImGui 1.86 with its GLFW backend) reads the pointer where it is when a frame
// starts and the keys as they are then. On a busy machine several events arrive between two
// frames: a key pressed and released before the next frame was no key press at all, and a click
// whose release was read after the pointer had moved on landed where the pointer went, or
// nowhere. Here each event keeps the pointer position of its moment, and a frame takes events in
// order until one would change a button or key that already changed in it, a modifier after
// another key changed (the toolkit reads the modifiers once, for all keys of the frame), or would
// mix pointer, key and text changes in a way that loses their order; the rest waits for the next
// frames.
//
// The toolkit counts a press as a double click's second by its own frame clock, and a window that
// reads its input late sees two quick presses far apart: each press carries its count as the
// window judged it by when the user pressed, and the frame that takes the press is given that.
// It carries that time too, for the page that takes the click the press began.
//
// A close of the window that the window manager asked for, and the window took, waits in the
// queue behind what came before it: a click made before the close answers before it.
//
// A window's showings are kept apart: clear() forgets what the window has not taken yet and what
// it holds (a pressed button, the pointer's place), and the next frame hands the toolkit nothing
// at all, so that it lets go of an item that was held without taking that for a click.

#include <deque>
#include <optional>
#include <variant>

#include "tray/input_guard.hpp"

struct ImGuiIO;

namespace plomix::tray {

class InputQueue {
 public:
  void pointer_moved(double x, double y);
  // The pointer left the window (while no button is held).
  void pointer_left();
  // A press is the `clicks`th of successive clicks (1 for a single click, 2 for a double click's
  // second press), made at `at` (nothing when its time is not known).
  void button(int button, bool pressed, int clicks = 1,
              std::optional<InputClock::time_point> at = std::nullopt);
  void wheel(double x, double y);
  // A GLFW key code, as the toolkit's key map knows it.
  void key(int key, bool pressed);
  void character(unsigned int code);
  // The window manager asked the window to close, and the window takes it.
  void close();
  // Forgets what is queued and what is held: every button is up and the pointer is outside until
  // the window system says where it is. The next frame takes no event.
  void clear();

  // Puts the next frame's share of the events into `io` (pointer position and buttons as the
  // queue knows them, keys, text, wheel); true while events remain for later frames.
  bool apply(ImGuiIO& io);
  // Once the toolkit has started the frame that apply() prepared: the presses it took get their
  // counts, in place of those the toolkit made up by its frame clock.
  void count_clicks(ImGuiIO& io) const;
  // When the user made the latest press of `button` that a frame took (that a click ending now
  // began with); nothing when its time is not known.
  [[nodiscard]] std::optional<InputClock::time_point> pressed_at(int button) const;
  // Before a frame: whether what is next is a close (then taken from the queue). A frame never
  // takes a close; it waits until every event before it was taken.
  [[nodiscard]] bool take_close();
  [[nodiscard]] bool empty() const { return events_.empty(); }

 private:
  struct Move {
    float x;
    float y;
  };
  struct Leave {};
  struct Button {
    int button;
    bool pressed;
    int clicks;
    std::optional<InputClock::time_point> at;
  };
  struct Wheel {
    float x;
    float y;
  };
  struct Key {
    int key;
    bool pressed;
  };
  struct Character {
    unsigned int code;
  };
  struct Close {};
  using Event = std::variant<Move, Leave, Button, Wheel, Key, Character, Close>;

  // Hands the pointer, the buttons and the modifiers as the queue knows them to the toolkit.
  void publish(ImGuiIO& io) const;

  static constexpr int BUTTONS = 5;
  std::deque<Event> events_;
  float x_ = 0;
  float y_ = 0;
  bool inside_ = false;
  bool down_[BUTTONS] = {};
  int clicks_[BUTTONS] = {};  // the count of each button's press in this frame; 0 for none
  std::optional<InputClock::time_point> pressed_at_[BUTTONS];
  bool cleared_ = false;  // the next frame lets go of everything and takes no event
};

}  // namespace plomix::tray
