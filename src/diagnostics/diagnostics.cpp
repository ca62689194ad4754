#include "diagnostics/diagnostics.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

namespace plomix::diagnostics {
namespace {

struct Journal {
  std::mutex mutex;
  std::deque<std::string> lines;  // oldest first
  bool broken = false;  // a holder failed while holding the lock: nothing is kept any more
};

// Created on first use and never destroyed, so that records made while the process ends are safe.
Journal& journal() {
  static Journal* instance = new Journal();
  return *instance;
}

long long now_unix_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace

std::string format_line(long long unix_seconds, std::string_view source, std::string_view message) {
  std::string line = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  line.reserve(line.size() + source.size() + message.size() + 3);
  line += ' ';
  line += source;
  line += ": ";
  line += message;
  return line;
}

void record(std::string_view source, std::string_view message) {
  std::string line = format_line(now_unix_seconds(), source, message);

  // One write per record so that lines of two threads do not interleave; a missing stream
  // simply drops it.
  std::string out;
  out.reserve(STDERR_PREFIX.size() + line.size() + 1);
  out += STDERR_PREFIX;
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);

  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  if (j.broken)
    return;
  if (j.lines.size() >= MAX_LINES)
    j.lines.pop_front();
  j.lines.push_back(std::move(line));
}

std::vector<std::string> recent_errors() {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  if (j.broken)
    return {};
  return {j.lines.begin(), j.lines.end()};
}

namespace detail {

void break_lock_for_tests() {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  j.broken = true;
}

void reset_for_tests() {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  j.lines.clear();
  j.broken = false;
}

}  // namespace detail
}  // namespace plomix::diagnostics
