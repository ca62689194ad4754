#include "tray/middle_cut.hpp"

#include <cstddef>
#include <vector>

namespace plomix::tray {
namespace {

constexpr std::string_view ELLIPSIS = "…";

// Where each character of `text` starts, then where the text ends.
std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U)  // no continuation byte
      starts.push_back(i);
  starts.push_back(text.size());
  return starts;
}

}  // namespace

std::string cut_in_middle(std::string_view text, float width, const TextWidth& measure) {
  if (measure(text) <= width)
    return std::string(text);
  const std::vector<std::size_t> starts = character_starts(text);
  const std::size_t characters = starts.size() - 1;
  const auto keeping = [&](std::size_t count) {
    const std::size_t head = count / 2;
    const std::size_t tail = count - head;
    return std::string(text.substr(0, starts[head])) + std::string(ELLIPSIS) +
           std::string(text.substr(starts[characters - tail]));
  };
  // The more characters kept, the wider: the most that fit lie between `fits` (or none) and
  // `too_many` (the whole text).
  std::size_t fits = 0;
  std::size_t too_many = characters;
  while (too_many - fits > 1) {
    const std::size_t middle = fits + (too_many - fits) / 2;
    if (measure(keeping(middle)) <= width)
      fits = middle;
    else
      too_many = middle;
  }
  return keeping(fits);
}

}  // namespace plomix::tray
