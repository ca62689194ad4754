#pragma once

// Waits on a condition, never on a fixed time: polls `done` every `every` until it holds (true) or
// `limit` passed (false).

#include <chrono>
#include <thread>

namespace plomix::testing {

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up)
      return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace plomix::testing
