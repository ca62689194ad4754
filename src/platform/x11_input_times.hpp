#pragma once

// When the user acted, by the X server's clock: the time stamps of button presses and releases and
// of a window manager's close, taken from each event as Xlib reads it off the connection, before
// the toolkit hands the event on without its time. A program that stalls reads an event late; its
// time stamp still says when the user pressed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "platform/x11_window.hpp"

namespace plomix::platform::x11 {

enum class InputKind { Press, Release, Close };

// Relates the X server's millisecond clock, a 32-bit count that wraps, to the steady clock. An
// event is read some time after the server stamped it; the smallest gap between reading and stamp
// seen so far is the best bound of the clocks' difference, so an event is placed at its stamp plus
// that gap: never later than it was read, and earlier than that by as much as its reading was
// delayed.
class ServerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // An event that the server stamped `server_ms` was read at `read`: learns from it and returns
  // when it happened.
  TimePoint observe(std::uint32_t server_ms, TimePoint read);
  // When an event stamped `server_ms` by somebody else (a synthetic event, a window manager's
  // message) happened, by what has been learnt, and never later than `read`; a stamp is not
  // trusted to teach the clock.
  [[nodiscard]] TimePoint place(std::uint32_t server_ms, TimePoint read) const;

 private:
  // The stamp as a count that does not wrap, taken as the nearest to the latest seen.
  [[nodiscard]] std::int64_t unwrap(std::uint32_t server_ms) const;

  bool known_ = false;
  std::int64_t latest_ = 0;                    // the latest stamp seen, unwrapped
  std::chrono::steady_clock::duration gap_{};  // read − stamp at its smallest
};

// When each event that the toolkit has not handed on yet happened, kept per window, kind and button
// in the order the events were read. At most `capacity` are kept. When one more comes the oldest
// goes, and it is counted as lost: the take that was meant for it answers "not known" rather than
// the time of the event after it of the same window, kind and button.
class InputRecords {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Key {
    unsigned long window;  // Window
    InputKind kind;
    int button;  // X's button number; 0 for a close
    auto operator<=>(const Key&) const = default;
  };

  explicit InputRecords(std::size_t capacity) : capacity_(capacity) {}

  void add(Key key, TimePoint at);
  // When the oldest event of `key` that no call has taken yet happened; nothing when its record
  // was lost, or none was made.
  [[nodiscard]] std::optional<TimePoint> take(Key key);

 private:
  struct Record {
    Key key;
    TimePoint at;
  };
  std::size_t capacity_;
  std::deque<Record> records_;
  // How many of the oldest events of a key lost their record; a key is here while any is left.
  std::map<Key, std::size_t> lost_;
};

// From now on, every button press and release and every close that the window manager asks for
// (WM_DELETE_WINDOW) read on `display` is recorded with its time, and every other event that
// carries a time stamp teaches the clock. Call it once, on the thread that owns the display, before
// events are read. Safe with Xlib reading on any thread.
void record_input_times(void* display);

// When the oldest recorded event of `kind` for `window` (for a button, X's button number) that no
// call has taken yet happened; nothing when its time is not known (its record was lost, or none
// was made). The toolkit hands events on in the order Xlib read them, so its callback for an event
// takes that event's record.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> take_input_time(
    NativeWindow window, InputKind kind, int button = 0);

}  // namespace plomix::platform::x11
