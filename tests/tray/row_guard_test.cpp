// Which presses on the rows of a list are taken, given when each row was first presented at its
// place and when the user pressed.

#include "tray/row_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plomix::tray {
namespace {

InputClock::time_point at(int ms) {
  return InputClock::time_point(std::chrono::milliseconds(ms));
}

// The `index`th row of a list (from 0) showing `what`, on a page that scrolls `scroll_range`.
Row row(const std::string& what, int index, int scroll_range = 300) {
  return {what, {24, 40 * index, scroll_range}};
}

// What happens, in order: a frame showing `rows` presented at `ms` (`Shown`), or drawn and not
// presented (`Hidden`, as while the window is hidden), everything off screen (`Unseen`: the
// window shown anew, or another window came over it or went), or a press on `rows[0]` that the
// user made at `ms` (nothing: its time stamp was lost) and the program read at `read_ms`, with
// whether it must be taken.
struct Step {
  enum Kind { Shown, Hidden, Unseen, Press } kind;
  std::vector<Row> rows;
  std::optional<int> ms;
  bool taken = false;
  std::optional<int> read_ms;
};

Step shown(int ms, std::vector<Row> rows) {
  return {Step::Shown, std::move(rows), ms, false, std::nullopt};
}
Step hidden(std::vector<Row> rows) {
  return {Step::Hidden, std::move(rows), std::nullopt, false, std::nullopt};
}
Step unseen() {
  return {Step::Unseen, {}, std::nullopt, false, std::nullopt};
}
Step taken(const Row& on, int ms) {
  return {Step::Press, {on}, ms, true, std::nullopt};
}
Step refused(const Row& on, std::optional<int> ms, std::optional<int> read_ms = std::nullopt) {
  return {Step::Press, {on}, ms, false, read_ms};
}

TEST(RowGuard, TakesOnlyPressesOnRowsThatHadStoodAtTheirPlaceOnScreenForTheDoubleClickTime) {
  const Row a1 = row("a1", 0);
  const Row a2 = row("a2", 1);
  const Row a3 = row("a3", 2);
  const Row a2_moved_up = row("a2", 0);
  const Row a3_moved_up = row("a3", 1);
  const Row n1 = row("n1", 0);  // approved, listed first
  const Row a1_moved_down = row("a1", 1);
  const std::vector<Row> list = {a1, a2, a3};
  const std::vector<Row> after_a1 = {a2_moved_up, a3_moved_up};
  const std::vector<Row> after_n1 = {n1, a1_moved_down, row("a2", 2), row("a3", 3)};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing presented yet", {hidden(list), refused(a1, 5000)}},
      {"a row that has stood still", {shown(1000, list), taken(a1, 2500)}},
      {"the double-click time is the border",
       {shown(1000, list), refused(a1, 1499), taken(a1, 2000)}},
      {"frames that show it again keep its time",
       {shown(1000, list), shown(1300, list), shown(1400, list), taken(a2, 1500)}},
      {"the row that moved up into the place of one removed",
       {shown(1000, list), taken(a1, 3000), shown(3010, after_a1), refused(a3_moved_up, 3300),
        refused(a2_moved_up, 3450), taken(a3_moved_up, 3800)}},
      {"a press made before the move was presented, read after it (a stall)",
       {shown(1000, list), taken(a1, 3000), refused(a2_moved_up, 3700, 4200), shown(4200, after_a1),
        refused(a2_moved_up, 3700, 4210), taken(a2_moved_up, 4700)}},
      {"a row that came in above the others moves every row down",
       {shown(1000, list), shown(3000, after_n1), refused(n1, 3250), refused(a1_moved_down, 3300),
        taken(row("a2", 2), 3500)}},
      {"a row that went away and came back waits anew",
       {shown(1000, list), shown(2000, {a2, a3}), shown(2100, list), refused(a1, 2500),
        taken(a1, 3000)}},
      {"the page grew shorter, and the window scrolled it back to keep its end on screen",
       {shown(1000, list), shown(3000, {row("a1", 0, 260), row("a2", 1, 260)}),
        refused(row("a1", 0, 260), 3400), taken(row("a2", 1, 260), 3500)}},
      {"a frame that was not presented shows nothing",
       {shown(1000, list), hidden(list), shown(3000, list), refused(a2, 3400), taken(a1, 3500)}},
      {"the window shown anew, or a window over it came or went",
       {shown(1000, list), unseen(), refused(a1, 2000), shown(2050, list), refused(a1, 2100),
        taken(a1, 2600)}},
      {"a press whose time stamp was lost is refused, however long the row stood",
       {shown(1000, list), refused(a1, std::nullopt, 9000)}},
      {"a second press soon after one refused on the same row",
       {shown(1000, list), refused(a1, 1400), refused(a1, 1600), taken(a1, 2100)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowGuard guard;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::Shown:
        case Step::Hidden:
          for (const Row& r : step.rows)
            guard.drawn(r);
          if (step.kind == Step::Shown)
            guard.presented(at(*step.ms));
          else
            guard.unseen();
          break;
        case Step::Unseen:
          guard.unseen();
          break;
        case Step::Press: {
          const std::optional<InputClock::time_point> made =
              step.ms ? std::optional(at(*step.ms)) : std::nullopt;
          EXPECT_EQ(guard.take(step.rows[0], made, at(step.read_ms.value_or(step.ms.value_or(0)))),
                    step.taken)
              << "step " << i;
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace plomix::tray
