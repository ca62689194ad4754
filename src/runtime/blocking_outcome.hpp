#pragma once

// Running a job on the blocking pool when the caller must tell "the job gave this result" apart
// from "the job never completed" (it threw, or the pool could not run it): credential-store calls
// and prints report the second case with a text of their own.

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"

namespace plomix::runtime {

// The job did not complete.
struct JobFailed {};
template <class T>
using JobResult = std::variant<T, JobFailed>;

namespace detail {
// Waits for a job started on the blocking pool. A pool that cannot run it is reported as
// JobFailed; the cancellation of the awaiting task is not caught.
template <class T>
Task<JobResult<T>> await_job(Task<JobResult<T>> running) {
  try {
    co_return co_await std::move(running);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted)
      throw;
  } catch (...) {
  }
  co_return JobFailed{};
}
}  // namespace detail

// Runs `job` (returning T) on the blocking pool; a job that throws is reported as JobFailed.
template <class T, class F>
Task<JobResult<T>> on_blocking_pool(const Handle& runtime, F job) {
  auto guarded = [work = std::move(job)]() mutable -> JobResult<T> {
    try {
      return work();
    } catch (...) {
      return JobFailed{};
    }
  };
  return detail::await_job<T>(runtime.spawn_blocking(std::move(guarded)));
}

}  // namespace plomix::runtime
