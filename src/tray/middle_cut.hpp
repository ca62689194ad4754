#pragma once

// A text too wide for its line, cut in the middle: its start and its end stay, with "…" between
// them. A site's address keeps its scheme at the start and, at the end, the domain that says
// whose site it is and the port.

#include <functional>
#include <string>
#include <string_view>

namespace plomix::tray {

// The width of a text as it is drawn.
using TextWidth = std::function<float(std::string_view)>;

// `text` whole when it is at most `width` wide by `measure`; otherwise as many of its first and
// last characters as fit beside "…", the end keeping the larger half. A UTF-8 character is never
// cut.
[[nodiscard]] std::string cut_in_middle(std::string_view text, float width,
                                        const TextWidth& measure);

}  // namespace plomix::tray
