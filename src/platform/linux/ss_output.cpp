#include "platform/linux/ss_output.hpp"

#include <algorithm>
#include <vector>

namespace plomix::platform::linux_ss {

std::string owners_from_ss_output(std::string_view output) {
  std::vector<std::string> pids;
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
    // Each process reads ("name",pid=N,fd=M); a name may itself hold quotes or commas, so the
    // name ends at the last `",pid=` before the digits.
    std::size_t pos = users + 7;
    while ((pos = line.find("(\"", pos)) != std::string_view::npos) {
      std::size_t name_start = pos + 2;
      std::size_t marker = line.find("\",pid=", name_start);
      if (marker == std::string_view::npos)
        break;
      std::size_t digits_start = marker + 6;
      std::size_t digits_end = digits_start;
      while (digits_end < line.size() && line[digits_end] >= '0' && line[digits_end] <= '9')
        ++digits_end;
      pos = digits_end;
      if (digits_end == digits_start)
        continue;
      std::string pid(line.substr(digits_start, digits_end - digits_start));
      if (std::find(pids.begin(), pids.end(), pid) != pids.end())
        continue;
      pids.push_back(pid);
      lines.append(line.substr(name_start, marker - name_start));
      lines += " (PID " + pid + ")\n";
    }
  }
  return lines;
}

}  // namespace plomix::platform::linux_ss
