#pragma once

// The process-wide journal of problems: each record goes to standard error at once and the last
// 100 lines stay in memory for the diagnostics page and the support report.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plomix::diagnostics {

inline constexpr std::size_t MAX_LINES = 100;
inline constexpr std::string_view STDERR_PREFIX = "Plomix.tray: ";

// Writes "{secs} {source}: {message}" to standard error and keeps it among the last 100 lines.
// Never fails and never blocks beyond a short lock.
void record(std::string_view source, std::string_view message);

// The kept lines, oldest first.
[[nodiscard]] std::vector<std::string> recent_errors();

// The journal line for a record made at `unix_seconds` (negative times read as 0).
[[nodiscard]] std::string format_line(long long unix_seconds, std::string_view source,
                                      std::string_view message);

namespace detail {
// Marks the journal's lock as broken, as when a holder failed while holding it. For tests.
void break_lock_for_tests();
// Empties the journal and mends its lock. For tests.
void reset_for_tests();
}  // namespace detail

}  // namespace plomix::diagnostics
