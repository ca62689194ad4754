#include "platform/linux/ss_output.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace plomix::platform::linux_ss {
namespace {

constexpr std::string_view kPidMarker = "\",pid=";
constexpr std::string_view kFdMarker = ",fd=";

// The end of the digits that start at `at` (`at` itself when there are none).
std::size_t digits_end(std::string_view line, std::size_t at) {
  while (at < line.size() && line[at] >= '0' && line[at] <= '9')
    ++at;
  return at;
}

// One process of a "users:((...))" column.
struct Owner {
  std::string_view name;
  std::string_view pid;
  std::size_t end;  // just after its closing parenthesis
};

// The process whose name starts at `name_start`. Each reads ("name",pid=N,fd=M), and the next one
// follows after a comma or the list ends with a parenthesis. A name may itself hold quotes, commas
// and even `",pid=`, so the name ends at the last `",pid=` of its entry: the one whose
// `",pid=N,fd=M)` closes the entry.
std::optional<Owner> owner_at(std::string_view line, std::size_t name_start) {
  for (std::size_t marker = line.find(kPidMarker, name_start); marker != std::string_view::npos;
       marker = line.find(kPidMarker, marker + 1)) {
    const std::size_t pid_start = marker + kPidMarker.size();
    const std::size_t pid_end = digits_end(line, pid_start);
    if (pid_end == pid_start || line.substr(pid_end, kFdMarker.size()) != kFdMarker)
      continue;
    const std::size_t fd_start = pid_end + kFdMarker.size();
    const std::size_t fd_end = digits_end(line, fd_start);
    if (fd_end == fd_start || line.substr(fd_end, 1) != ")")
      continue;
    const std::string_view after = line.substr(fd_end + 1);
    if (!after.starts_with(",(\"") && !after.starts_with(")"))
      continue;
    return Owner{line.substr(name_start, marker - name_start),
                 line.substr(pid_start, pid_end - pid_start), fd_end + 1};
  }
  return std::nullopt;
}

}  // namespace

std::string owners_from_ss_output(std::string_view output) {
  std::vector<std::string_view> pids;
  std::string lines;
  std::size_t line_start = 0;
  while (line_start < output.size()) {
    std::size_t line_end = output.find('\n', line_start);
    if (line_end == std::string_view::npos)
      line_end = output.size();
    std::string_view line = output.substr(line_start, line_end - line_start);
    line_start = line_end + 1;

    std::size_t users = line.find("users:(");
    if (users == std::string_view::npos)
      continue;
    std::size_t pos = users + 7;
    while ((pos = line.find("(\"", pos)) != std::string_view::npos) {
      std::optional<Owner> owner = owner_at(line, pos + 2);
      if (!owner)
        break;
      pos = owner->end;
      if (std::find(pids.begin(), pids.end(), owner->pid) != pids.end())
        continue;
      pids.push_back(owner->pid);
      lines.append(owner->name);
      lines += " (PID " + std::string(owner->pid) + ")\n";
    }
  }
  return lines;
}

}  // namespace plomix::platform::linux_ss
