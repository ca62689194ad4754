// How the X server's time stamps are placed on the steady clock.

#include "platform/x11_input_times.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace plomix::platform::x11 {
namespace {

using std::chrono::milliseconds;

ServerClock::TimePoint at(std::int64_t ms) {
  return ServerClock::TimePoint(milliseconds(ms));
}

// Each event: its stamp on the server's 32-bit clock, when it was read on the steady clock, whether
// the server made it (it teaches the clock) or another client did, and when it must be placed.
struct Event {
  std::uint32_t stamp;
  std::int64_t read_ms;
  bool from_server;
  std::int64_t placed_ms;
};

TEST(ServerClock, PlacesEachEventByTheQuickestReadingSeen) {
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"the first event is placed where it was read", {{5000, 70'000, true, 70'000}}},
      {"an event read late during a stall is placed when it was made",
       {{5000, 70'001, true, 70'001}, {5130, 70'930, true, 70'131}}},
      {"a quicker reading corrects the ones before",
       {{5000, 70'040, true, 70'040}, {6000, 71'001, true, 71'001}, {6100, 71'500, true, 71'101}}},
      {"the 32-bit clock wraps",
       {{0xFFFF'FF00U, 70'000, true, 70'000}, {0x0000'0100U, 70'900, true, 70'512}}},
      {"an older stamp than the latest is earlier, not 49 days later",
       {{5000, 70'000, true, 70'000}, {4990, 70'020, true, 69'990}}},
      {"another client's stamp is placed by the clock",
       {{5000, 70'010, true, 70'010}, {3000, 70'020, false, 68'010}}},
      {"but never after it was read, and it does not teach the clock",
       {{5000, 70'010, true, 70'010}, {9000, 70'020, false, 70'020}, {5100, 70'110, true, 70'110}}},
      {"before the server's first event another client's stamp is placed where it was read",
       {{123, 70'000, false, 70'000}, {5000, 70'500, true, 70'500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerClock clock;
    for (const Event& e : c.events) {
      const ServerClock::TimePoint placed = e.from_server ? clock.observe(e.stamp, at(e.read_ms))
                                                          : clock.place(e.stamp, at(e.read_ms));
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(placed.time_since_epoch()).count(),
                e.placed_ms)
          << "stamp " << e.stamp;
    }
  }
}

// Each step: an event of window 1 read (`add`) or handed on by the toolkit (`take`), its kind,
// button and time; what a take must give (nothing: not known).
struct Step {
  bool add;
  InputKind kind;
  int button;
  std::optional<std::int64_t> ms;
};

Step add(InputKind kind, int button, std::int64_t ms) {
  return {true, kind, button, ms};
}
Step take(InputKind kind, int button, std::optional<std::int64_t> ms) {
  return {false, kind, button, ms};
}

TEST(InputRecords, HandEachEventItsOwnTimeOrNone) {
  using enum InputKind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"each event takes its own, in order",
       {add(Press, 1, 10), add(Release, 1, 20), add(Press, 1, 30), take(Press, 1, 10),
        take(Release, 1, 20), take(Press, 1, 30)}},
      {"kinds and buttons are apart",
       {add(Press, 3, 10), add(Close, 0, 15), add(Press, 1, 20), take(Press, 1, 20),
        take(Close, 0, 15), take(Press, 3, 10), take(Press, 3, std::nullopt)}},
      {"an event without a record has no time", {take(Press, 1, std::nullopt)}},
      // Four kept: the fifth pushes the first press out, the sixth the first release.
      {"a lost record leaves its event without a time, and lends it no other",
       {add(Press, 1, 10), add(Release, 1, 11), add(Press, 1, 20), add(Release, 1, 21),
        add(Press, 1, 30), add(Release, 1, 31), take(Press, 1, std::nullopt), take(Press, 1, 20),
        take(Press, 1, 30), take(Press, 1, std::nullopt), take(Release, 1, std::nullopt),
        take(Release, 1, 21), take(Release, 1, 31)}},
      {"a loss on one button costs another nothing",
       {add(Press, 3, 5), add(Press, 1, 10), add(Press, 1, 20), add(Press, 1, 30),
        add(Press, 1, 40), take(Press, 1, 10), take(Press, 3, std::nullopt), take(Press, 1, 20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputRecords records(4);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const InputRecords::Key key{1, s.kind, s.button};
      if (s.add) {
        records.add(key, at(*s.ms));
        continue;
      }
      const std::optional<ServerClock::TimePoint> taken = records.take(key);
      EXPECT_EQ(taken, s.ms ? std::optional(at(*s.ms)) : std::nullopt) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace plomix::platform::x11
