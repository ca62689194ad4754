#include "platform/x11_input_times.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

// Xlib's interface for extensions, which lets us see each event as it is read off the connection.
// It defines min and max as macros, so it comes after every standard header.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#undef min
#undef max

namespace plomix::platform::x11 {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

Steady::time_point at_ms(std::int64_t ms, Steady::duration gap) {
  return Steady::time_point(milliseconds(ms) + gap);
}

// The toolkit takes each event's record as it hands the event on; a record that no callback takes
// (an event for a window the toolkit has let go of) must not pile up. A burst read at once after a
// stall can bring more: the oldest of them then have no time.
constexpr std::size_t KEPT_RECORDS = 64;

// The buttons the toolkit hands on as presses and releases: X's 1 to 3, and 8 to 12 as its 4 to 8.
// X's 4 to 7 are the wheel, up, down, left and right; it drops the ones after 12.
bool handed_on(unsigned button) {
  return (button >= Button1 && button <= Button3) || (button >= 8 && button <= 12);
}

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

struct Recorder {
  std::mutex mutex;
  ServerClock clock;
  InputRecords records{KEPT_RECORDS};
  // Written once, with the display locked; read by the hook, which runs with the display locked.
  std::array<WireToEvent, LASTEvent> previous{};
  Atom protocols = 0;
  Atom delete_window = 0;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

// Runs inside Xlib, with the display locked, on whichever thread read the event: it calls nothing
// of Xlib but the conversion it stands in front of, and holds its own lock only briefly.
Bool on_wire_event(Display* display, XEvent* event, xEvent* wire) {
  Recorder& r = recorder();
  // The top bit of the wire's type marks an event that another client sent.
  const Bool kept = r.previous[wire->u.u.type & 0x7f](display, event, wire);
  if (kept == False)
    return kept;
  const Steady::time_point read = Steady::now();
  Time stamp = CurrentTime;
  std::optional<InputRecords::Key> record;
  switch (event->type) {
    case ButtonPress:
    case ButtonRelease:
      stamp = event->xbutton.time;
      // Only for what the toolkit hands on: nothing takes the time of another button.
      if (handed_on(event->xbutton.button))
        record =
            InputRecords::Key{event->xbutton.window,
                              event->type == ButtonPress ? InputKind::Press : InputKind::Release,
                              static_cast<int>(event->xbutton.button)};
      break;
    case KeyPress:
    case KeyRelease:
      stamp = event->xkey.time;
      break;
    case MotionNotify:
      stamp = event->xmotion.time;
      break;
    case EnterNotify:
    case LeaveNotify:
      stamp = event->xcrossing.time;
      break;
    case PropertyNotify:
      stamp = event->xproperty.time;
      break;
    case ClientMessage: {
      const XClientMessageEvent& message = event->xclient;
      if (message.message_type != r.protocols || message.format != 32 ||
          static_cast<Atom>(message.data.l[0]) != r.delete_window)
        return kept;
      // The window manager stamps it with the time of the key press or click that asked for it.
      stamp = static_cast<Time>(message.data.l[1]);
      record = InputRecords::Key{message.window, InputKind::Close, 0};
      break;
    }
    default:
      return kept;
  }
  const std::lock_guard lock(r.mutex);
  Steady::time_point at = read;
  if (stamp != CurrentTime) {
    const auto ms = static_cast<std::uint32_t>(stamp);
    // Only the server's own events teach the clock: another client may put any time into one it
    // sends, and a window manager's message carries the time of an event it read earlier.
    at = event->xany.send_event == False && event->type != ClientMessage ? r.clock.observe(ms, read)
                                                                         : r.clock.place(ms, read);
  }
  if (record)
    r.records.add(*record, at);
  return kept;
}

}  // namespace

std::int64_t ServerClock::unwrap(std::uint32_t server_ms) const {
  if (!known_)
    return server_ms;
  // The difference to the latest stamp, taken as the shorter way round the 32-bit circle.
  const auto delta = static_cast<std::int32_t>(server_ms - static_cast<std::uint32_t>(latest_));
  return latest_ + delta;
}

ServerClock::TimePoint ServerClock::observe(std::uint32_t server_ms, TimePoint read) {
  const std::int64_t stamp = unwrap(server_ms);
  const Steady::duration gap = read.time_since_epoch() - milliseconds(stamp);
  if (!known_) {
    known_ = true;
    latest_ = stamp;
    gap_ = gap;
  } else {
    latest_ = std::max(latest_, stamp);
    gap_ = std::min(gap_, gap);
  }
  return at_ms(stamp, gap_);
}

ServerClock::TimePoint ServerClock::place(std::uint32_t server_ms, TimePoint read) const {
  if (!known_)
    return read;
  return std::min(at_ms(unwrap(server_ms), gap_), read);
}

void InputRecords::add(Key key, TimePoint at) {
  if (records_.size() == capacity_) {
    ++lost_[records_.front().key];
    records_.pop_front();
  }
  records_.push_back({key, at});
}

std::optional<InputRecords::TimePoint> InputRecords::take(Key key) {
  // Events of one key are taken in the order they came, and the lost ones were the oldest.
  if (const auto lost = lost_.find(key); lost != lost_.end()) {
    if (--lost->second == 0)
      lost_.erase(lost);
    return std::nullopt;
  }
  const auto found = std::find_if(records_.begin(), records_.end(),
                                  [&](const Record& record) { return record.key == key; });
  if (found == records_.end())
    return std::nullopt;
  const TimePoint at = found->at;
  records_.erase(found);
  return at;
}

void record_input_times(void* display) {
  auto* d = static_cast<Display*>(display);
  Recorder& r = recorder();
  if (r.previous[ButtonPress] != nullptr)
    return;  // hooked already: a second hook would call itself
  r.protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  r.delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  // With the display locked no event is read until every hook knows the conversion it wraps.
  XLockDisplay(d);
  for (const int type : {ButtonPress, ButtonRelease, KeyPress, KeyRelease, MotionNotify,
                         EnterNotify, LeaveNotify, PropertyNotify, ClientMessage})
    r.previous[type] = XESetWireToEvent(d, type, &on_wire_event);
  XUnlockDisplay(d);
}

std::optional<Steady::time_point> take_input_time(NativeWindow window, InputKind kind, int button) {
  Recorder& r = recorder();
  const std::lock_guard lock(r.mutex);
  return r.records.take({window.window, kind, kind == InputKind::Close ? 0 : button});
}

}  // namespace plomix::platform::x11
