#pragma once

// Which presses on the rows of a list a window takes. The rows move when one goes or comes (a
// removal, an approval, another copy's change), and a press is aimed at the row the user saw at
// that place: it is taken only when the row has stood there on screen for the double-click time
// before the press was made. That is the prompt's rule, InputGuard, kept for each row and fed the
// time the row was first presented at its place. The place is on the page, not on the screen:
// the user's own scrolling moves the page, not the rows on it; a change of the page's length
// moves them all.

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "tray/input_guard.hpp"

namespace plomix::tray {

// Where a row is on its page, in whole points from the page's top left, and how far the page
// scrolls: a page that grows shorter is scrolled back by the window to keep its end on screen,
// which moves every row on it.
struct RowPlace {
  int x = 0;
  int y = 0;
  int scroll_range = 0;
  auto operator<=>(const RowPlace&) const = default;
};

// A row as the user sees it: what it shows, and where.
struct Row {
  std::string what;
  RowPlace place;
  auto operator<=>(const Row&) const = default;
};

class RowGuard {
 public:
  // `row` is drawn in the frame being made.
  void drawn(const Row& row);
  // The frame being made was presented at `at`: each row it shows that the frame presented before
  // did not show, at that place, starts its wait; the rows it does not show are forgotten.
  void presented(InputClock::time_point at);
  // Nothing drawn so far is on screen as it was (the frame was not presented, the window was
  // shown anew, another window came over it or went): every row waits from its next presentation.
  void unseen();

  // A press on `row` that the user made at `at`, read at `read`: whether it is taken. One whose
  // time is not known (`at` is nothing), or on a row not presented there yet, is refused.
  [[nodiscard]] bool take(const Row& row, std::optional<InputClock::time_point> at,
                          InputClock::time_point read);

 private:
  std::map<Row, InputGuard> presented_;  // the rows on screen, each with its guard
  std::set<Row> drawing_;                // the rows of the frame being made
};

}  // namespace plomix::tray
