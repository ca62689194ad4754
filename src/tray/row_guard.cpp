/*
 * Keeps an InputGuard for each row, which starts waiting when the row is first presented at its
 * place. drawn() gathers the frame's rows, presented() carries over the guards of rows still shown
 * and drops the rest, and take() asks the row's guard.
 */
#include "tray/row_guard.hpp"

#include <utility>

namespace plomix::tray {

void RowGuard::drawn(const Row& row) {
  drawing_.insert(row);
}

void RowGuard::presented(InputClock::time_point at) {
  std::map<Row, InputGuard> shown;
  for (const Row& row : drawing_) {
    if (auto kept = presented_.extract(row); !kept.empty()) {
      shown.insert(std::move(kept));
      continue;
    }
    shown[row].frame_presented(at, /*on_screen=*/true);
  }
  presented_ = std::move(shown);
  drawing_.clear();
}

void RowGuard::unseen() {
  presented_.clear();
  drawing_.clear();
}

bool RowGuard::take(const Row& row, std::optional<InputClock::time_point> at,
                    InputClock::time_point read) {
  const auto found = presented_.find(row);
  return found != presented_.end() && found->second.take(at, read);
}

}  // namespace plomix::tray
