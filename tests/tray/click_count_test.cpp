// How successive clicks of a button are counted, given when and where the user pressed.

#include "tray/click_count.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace plomix::tray {
namespace {

InputClock::time_point at(int ms) {
  return InputClock::time_point(std::chrono::milliseconds(ms));
}

// A press the user made at `ms` (nothing: its time stamp was lost) at (x, y), read at `read_ms`,
// and the count it must get.
struct Press {
  std::optional<int> ms;
  int read_ms;
  float x;
  float y;
  int count;
};

TEST(ClickCounter, CountsPressesByWhenAndWhereTheUserMadeThem) {
  struct Case {
    const char* name;
    std::vector<Press> presses;
  };
  const std::vector<Case> cases = {
      {"a first press", {{1000, 1000, 10, 10, 1}}},
      {"a double click", {{1000, 1000, 10, 10, 1}, {1150, 1150, 10, 10, 2}}},
      {"read late after a stall, still a double click",
       {{1000, 1000, 10, 10, 1}, {1250, 1900, 10, 10, 2}}},
      {"the double-click time is the border",
       {{1000, 1000, 10, 10, 1}, {1499, 1499, 10, 10, 2}, {2000, 2000, 10, 10, 1}}},
      {"read at once but made apart: two single clicks",
       {{1000, 3000, 10, 10, 1}, {1600, 3001, 10, 10, 1}}},
      {"a triple click counts on",
       {{1000, 1000, 10, 10, 1}, {1300, 1300, 10, 10, 2}, {1600, 1600, 10, 10, 3}}},
      {"another spot starts anew",
       {{1000, 1000, 10, 10, 1}, {1100, 1100, 16, 10, 1}, {1200, 1200, 20, 14, 2}}},
      {"a lost time continues the count",
       {{1000, 1000, 10, 10, 1}, {std::nullopt, 5000, 10, 10, 2}}},
      {"as a second press even when first, and elsewhere",
       {{std::nullopt, 5000, 10, 10, 2}, {std::nullopt, 6000, 90, 90, 3}}},
      {"and counts as made when it was read",
       {{std::nullopt, 5000, 10, 10, 2}, {5400, 5400, 10, 10, 3}, {6000, 6000, 10, 10, 1}}},
      {"a time older than the latest seen is no new gesture",
       {{3000, 3000, 10, 10, 1}, {2000, 3010, 10, 10, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClickCounter counter;
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      const Press& p = c.presses[i];
      const std::optional<InputClock::time_point> made =
          p.ms ? std::optional(at(*p.ms)) : std::nullopt;
      EXPECT_EQ(counter.press(made, at(p.read_ms), p.x, p.y), p.count) << "press " << i;
    }
  }
}

}  // namespace
}  // namespace plomix::tray
