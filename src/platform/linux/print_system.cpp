#include "platform/print_system.hpp"

namespace plomix::platform {
namespace {

// lpstat's answer with the white space around it removed (it ends with a line feed).
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Command scheduler_query() {
  // LC_ALL too: it outranks LANG, and a user's LC_ALL would translate the answer.
  return Command{"/usr/bin/lpstat", {"-r"}, {{"LANG", "C"}, {"LC_ALL", "C"}}};
}

std::string_view scheduler_state(std::string_view output) {
  std::string_view answer = trimmed(output);
  if (answer == "scheduler is running")
    return "RUNNING";
  if (answer == "scheduler is not running")
    return "STOPPED";
  return "UNKNOWN";
}

}  // namespace plomix::platform
