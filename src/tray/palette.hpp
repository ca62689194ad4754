#pragma once

// The colours of the settings window.

#include <cstdint>

namespace plomix::tray {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb TEXT_COLOR{30, 43, 64};
inline constexpr Rgb WEAK_TEXT_COLOR{105, 123, 145};
inline constexpr Rgb ACCENT{0, 167, 231};
inline constexpr Rgb OUTLINE{222, 231, 241};
inline constexpr Rgb ERROR_COLOR{190, 54, 68};
inline constexpr Rgb SUCCESS_COLOR{20, 137, 100};
inline constexpr Rgb BADGE_FILL{234, 247, 250};
inline constexpr Rgb PANEL_FILL{242, 247, 252};
inline constexpr Rgb ICON_COLOR{153, 170, 188};
inline constexpr Rgb WHITE{255, 255, 255};
// The pure red of the remote-print and list-failure lines.
inline constexpr Rgb PURE_RED{255, 0, 0};

// The fills of widgets that always have a background (check boxes, radio buttons, rails).
inline constexpr Rgb WIDGET_HOVERED_FILL{232, 248, 255};
inline constexpr Rgb WIDGET_ACTIVE_FILL{218, 242, 253};

}  // namespace plomix::tray
