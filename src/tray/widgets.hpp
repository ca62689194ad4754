#pragma once

// The building blocks every page is drawn from. Immediate mode: each is drawn anew every frame and
// its state is the caller's data. Lengths are in points, text sizes in points of the window's
// proportional font (DejaVu Sans).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tray/page.hpp"
#include "tray/palette.hpp"
#include "tray/row_guard.hpp"

namespace plomix::tray {

// The size of ordinary text.
inline constexpr float BODY_SIZE = 14.0F;
// The toolkit's heading style.
inline constexpr float HEADING_SIZE = 20.0F;

// How a label is drawn.
struct TextStyle {
  float size = BODY_SIZE;
  Rgb color = TEXT_COLOR;
  bool strong = false;  // bold
  bool wrap = false;    // wraps at the available width
  // One line: a text wider than the available width is cut in its middle with "…".
  bool cut_in_middle = false;
};

// The whole area of the native window as one borderless toolkit window filled with PANEL_FILL,
// with `padding` points of inner margin; end_window_area() closes it.
void begin_window_area(const char* id, float padding);
void end_window_area();

// A label.
void text(std::string_view content, const TextStyle& style = {});
// A label in the toolkit's heading style.
void heading(std::string_view content);
// Vertical space.
void space(float points);
// Horizontal space on the current row, followed by the next item on the same row.
void space_x(float points);
// The next item goes on the same row as the previous one (with the item spacing between).
void same_row();
// A small spinning circle.
void spinner();
// Disables every widget until end_disabled() when `disabled` holds.
void begin_disabled(bool disabled);
void end_disabled();

// A box around `contents`: fill, optional outline, corner radius and inner margins. With
// `full_width` it spans the available width and its contents are laid out inside the margins.
struct FrameStyle {
  Rgb fill = WHITE;
  float radius = 0.0F;
  float margin_x = 0.0F;
  float margin_y = 0.0F;
  bool full_width = false;
  std::optional<Rgb> outline = std::nullopt;
  float outline_width = 1.0F;
};
void frame(const FrameStyle& style, const std::function<void()>& contents);

// Lays out `contents` in a column `width` points wide starting at the cursor.
void column(float width, const std::function<void()>& contents);

// One page button of the navigation row: white on ACCENT when `page` is `selected`, else
// TEXT_COLOR on white with an OUTLINE frame. A click selects its page.
void navigation(Page& selected, Page page, std::string_view label);

// The page's title (23 points) and subtitle (13 points, weak), then 14 points of space.
void page_title(std::string_view title, std::string_view subtitle);

// The framed white section of a page: strong title at 17, weak subtitle at 12, 10 points of space,
// then `contents`, as wide as the page.
void card(std::string_view title, std::string_view subtitle, const std::function<void()>& contents);

// The lighter box inside a card.
void panel(const std::function<void()>& contents);

// A button built but not yet added; add() draws it and tells whether it was clicked.
class Button {
 public:
  enum class Kind { Primary, Secondary };
  Button(Kind kind, std::string_view label) : kind_(kind), label_(label) {}
  // Draws the button, greyed and inert unless `enabled`; true when clicked in this frame.
  bool add(bool enabled = true) const;

 private:
  Kind kind_;
  std::string label_;
};

// Where the last item is on the page it is drawn in, in whole points from the page's top left,
// with how far the page scrolls: the same wherever the user scrolled the page to.
[[nodiscard]] RowPlace item_place();

// White text on ACCENT, no outline, radius 8, at least 128 x 35.
[[nodiscard]] Button primary_button(std::string_view label);
// ACCENT text on white with an OUTLINE frame, radius 8, at least 128 x 35.
[[nodiscard]] Button secondary_button(std::string_view label);

// A weak 12-point label over a single-line input bound to `value`, at most 510 points wide.
void labeled_input(std::string_view label, std::string& value);

// The line icon at the left of a login input.
enum class AuthIcon { User, Lock, Code };

struct AuthInputResult {
  bool changed = false;    // the text was edited in this frame
  bool submitted = false;  // Enter was pressed in the field in this frame
};

// The framed input of the login form. With `show_password` it is a password field with an eye
// toggle; while `busy` the input is disabled (the eye stays usable).
AuthInputResult auth_input(std::string& value, std::string_view hint, AuthIcon icon,
                           bool* show_password, bool busy);

// A pill with a 12-point label in `color` on BADGE_FILL.
void badge(std::string_view label, Rgb color);

// Unix seconds as the local "%d.%m.%Y %H:%M", or "дата неизвестна".
[[nodiscard]] std::string local_time(std::uint64_t unix_seconds);

}  // namespace plomix::tray
