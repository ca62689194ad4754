#pragma once

// A signing call through the real helper runner, with a stand-in script as the helper.

#include <chrono>
#include <variant>
#include <string>
#include <string_view>
#include <utility>

#include "marking/cryptopro.hpp"

namespace plomix::testing {

// Runs the stand-in at `program` (which, like the real helper, reads all of its input first)
// under `lock`, with `limit` as its time limit.
inline Result<std::string> sign_by_stand_in(runtime::BrokenMutex<std::monostate>& lock,
                                            std::string program,
                                            std::chrono::steady_clock::duration limit,
                                            std::string_view thumbprint, std::string_view content,
                                            bool detached) {
  using namespace std::chrono_literals;
  return marking::detail::sign_with(
      lock,
      [&]() -> Result<marking::detail::SignRunner> {
        marking::detail::SignRunner runner;
        runner.program = std::move(program);
        runner.time_limit = limit;
        runner.poll_interval = 20ms;
        return runner;
      },
      thumbprint, content, detached);
}

}  // namespace plomix::testing
