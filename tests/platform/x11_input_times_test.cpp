// How the X server's time stamps are placed on the steady clock.

#include "platform/x11_input_times.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace plomix::platform::x11
