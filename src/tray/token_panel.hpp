#pragma once

// One token's panel on the page Честный знак и СУЗ: its dates from the cabinet and from the token
// history, whether it is still fresh, the last attempt and error, and the fetch-now button.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cabinet/records.hpp"
#include "config/config.hpp"
#include "token_activity/token_activity.hpp"
#include "tray/token_kind.hpp"

namespace plomix::tray {

// A token counts as fresh for this long after it was obtained.
inline constexpr std::uint64_t TOKEN_FRESH_SECONDS = 36'000;

// What the token history knows of one token.
using TokenHistory = token_activity::TokenActivity;

// The colour role of a line, mapped to the palette by the drawing.
enum class Tone { Text, Weak, Accent, Error, Success };

struct PanelLine {
  std::string text;
  Tone tone = Tone::Text;

  bool operator==(const PanelLine&) const = default;
};

struct TokenPanel {
  std::vector<PanelLine> lines;  // the title first
  std::string button;
  bool button_enabled = false;
};

// Unix seconds as the local date text the window shows.
using LocalTime = std::function<std::string(std::uint64_t)>;

// The panel of `kind` for the configured organisation `entry`; `loaded` is the loaded organisation
// with its id, if any, and `now` the current Unix time.
[[nodiscard]] TokenPanel token_panel(const MarkingOrganization& entry,
                                     const cabinet::AvailableOrganization* loaded, TokenKind kind,
                                     const TokenHistory& history, std::uint64_t now,
                                     const LocalTime& local_time);

}  // namespace plomix::tray
