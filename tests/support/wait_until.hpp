#pragma once

// Waits on a condition, never on a fixed time: polls `done` until it holds (true) or `limit`
// passed (false).

#include <chrono>
#include <thread>

namespace plomix::testing {

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace plomix::testing
