// Which presses and closes the print-permission prompt takes, given when the user made them.

#include "tray/input_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plomix::tray {
namespace {

InputClock::time_point at(int ms) {
  return InputClock::time_point(std::chrono::milliseconds(ms));
}

// What happens to the prompt, in order: new content (`Changed`), a frame of it presented at `ms`
// while the window is on screen (`Shown`) or into a window not mapped yet (`Unseen`), or a press
// or close the user made at `ms` and the program read at `read_ms` (the same when not given),
// with whether it must answer. A press whose time stamp was lost has no `ms`.
struct Step {
  enum Kind { Changed, Shown, Unseen, Press } kind;
  std::optional<int> ms;
  bool taken = false;
  std::optional<int> read_ms;
};

Step changed() {
  return {Step::Changed, std::nullopt, false, std::nullopt};
}
Step shown(int ms) {
  return {Step::Shown, ms, false, std::nullopt};
}
Step unseen(int ms) {
  return {Step::Unseen, ms, false, std::nullopt};
}
Step taken(int ms) {
  return {Step::Press, ms, true, std::nullopt};
}
Step refused(int ms, std::optional<int> read_ms = std::nullopt) {
  return {Step::Press, ms, false, read_ms};
}
Step lost(int read_ms) {
  return {Step::Press, std::nullopt, false, read_ms};
}

TEST(InputGuard, TakesOnlyPressesMadeOnceTheContentWasReadAndTheUserHadStoppedClicking) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing on screen yet", {changed(), refused(100), refused(5000)}},
      {"a press made before the content came", {shown(1000), refused(999)}},
      {"a press just after it came", {shown(1000), refused(1050)}},
      {"the double-click time is the border", {shown(1000), refused(1499), taken(2100)}},
      {"at the border", {shown(1000), taken(1500)}},
      {"a deliberate click after a pause", {shown(1000), taken(2500)}},
      {"a double click across the moment it came", {shown(1000), refused(990), refused(1100)}},
      {"a double click on content read long ago: its second press",
       {shown(1000), taken(5000), refused(5150), taken(5700)}},
      {"three presses 350 ms apart: each is within the time of the one before",
       {shown(1000), refused(1100), refused(1450), refused(1800), refused(2150), taken(2700)}},
      {"the time since a refused press counts like the time since one taken",
       {shown(1000), refused(1100), taken(1600)}},
      {"new content after an answer: asked anew, and the last press still counts",
       {shown(1000), taken(3000), changed(), refused(3100), shown(3050), refused(3500),
        taken(4000)}},
      {"a press made before the new content, read after it was shown",
       {shown(1000), changed(), shown(3000), refused(2990), taken(3600)}},
      {"a time older than the latest seen does not move the wait back",
       {shown(1000), taken(3000), refused(2000), refused(3400), taken(3900)}},
      {"a press whose time stamp was lost is refused, however late it is read",
       {shown(1000), refused(1020, 2600), refused(1040, 2600), lost(2600)}},
      {"the presses read after it wait from when it was read",
       {shown(1000), lost(2600), refused(1100, 2601), refused(3000), taken(3600)}},
      {"frames drawn before the window was mapped: its time on screen starts at the first after",
       {unseen(1000), unseen(1250), refused(2000), shown(2400), refused(2700), taken(3200)}},
      {"a later frame on screen does not start it again",
       {shown(1000), shown(1400), shown(1499), taken(1500)}},
      {"new content while the window is mapped again: its own first frame on screen",
       {shown(1000), changed(), unseen(2000), shown(3000), refused(3200), taken(3800)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputGuard guard;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::Changed:
          guard.content_changed();
          break;
        case Step::Shown:
        case Step::Unseen:
          guard.frame_presented(at(*step.ms), step.kind == Step::Shown);
          break;
        case Step::Press: {
          const std::optional<InputClock::time_point> made =
              step.ms ? std::optional(at(*step.ms)) : std::nullopt;
          EXPECT_EQ(guard.take(made, at(step.read_ms.value_or(step.ms.value_or(0)))), step.taken)
              << "step " << i;
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace plomix::tray
