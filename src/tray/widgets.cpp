/*
 * Draws the window's widgets with Dear ImGui: styled text, spacing, framed areas, columns,
 * buttons, navigation, inputs and badges. A frame draws its contents first on a top channel and
 * then its background underneath, since the background's size is known only afterwards. RightEdge
 * narrows the window's content and work rectangles for a scope, so width-taking widgets and
 * wrapped text stop at a frame's or column's edge. Each style or font push is popped in the same
 * call.
 */
#include "tray/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "tray/fonts.hpp"
#include "tray/middle_cut.hpp"

namespace plomix::tray {
namespace {

// Alpha 1 gives 255 and 0.5 gives 127, since the cast truncates.
ImU32 color32(Rgb c, float alpha = 1.0F) {
  return IM_COL32(c.r, c.g, c.b, static_cast<int>(alpha * 255.0F));
}

ImVec4 color4(Rgb c) {
  return {c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, 1.0F};
}

// Scales each channel and rounds; e.g. 200 at 0.95 becomes 190 and at 0.88 becomes 176.
Rgb darker(Rgb c, float factor) {
  auto scale = [factor](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::lround(static_cast<float>(v) * factor));
  };
  return {scale(c.r), scale(c.g), scale(c.b)};
}

// Narrows the window's content region on the right for as long as it lives, so that widgets that
// take the available width, and wrapped text, end at the new edge.
class RightEdge {
 public:
  // Takes the smaller edge, so it only narrows: an edge of 800 with max_x 600 becomes 600, with
  // max_x 900 stays 800. Nested instances unwind correctly because each restores the edge it
  // found.
  explicit RightEdge(float max_x) : window_(ImGui::GetCurrentWindow()) {
    saved_content_ = window_->ContentRegionRect.Max.x;
    saved_work_ = window_->WorkRect.Max.x;
    window_->ContentRegionRect.Max.x = std::min(saved_content_, max_x);
    window_->WorkRect.Max.x = std::min(saved_work_, max_x);
  }
  ~RightEdge() {
    window_->ContentRegionRect.Max.x = saved_content_;
    window_->WorkRect.Max.x = saved_work_;
  }
  RightEdge(const RightEdge&) = delete;
  RightEdge& operator=(const RightEdge&) = delete;

 private:
  ImGuiWindow* window_;
  float saved_content_ = 0;
  float saved_work_ = 0;
};

// Pushes the font of a size and weight for its scope and pops it on leaving.
class ScopedFont {
 public:
  ScopedFont(float size, bool bold) { ImGui::PushFont(font_for(size, bold)); }
  ~ScopedFont() { ImGui::PopFont(); }
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;
};

void polyline(ImDrawList* draw, ImVec2 centre, std::initializer_list<ImVec2> offsets, ImU32 color,
              bool closed = false) {
  // Room for 16 points: each call passes at most 16 offsets.
  ImVec2 points[16];
  int count = 0;
  for (ImVec2 offset : offsets)
    points[count++] = ImVec2(centre.x + offset.x, centre.y + offset.y);
  // Offsets are relative to the centre; the stroke is 1.8 px, as for the icon circles.
  draw->AddPolyline(points, count, color, closed ? ImDrawFlags_Closed : ImDrawFlags_None, 1.8F);
}

// Each icon is drawn in pixel offsets around `c`, within about 18 by 18 px.
void draw_auth_icon(AuthIcon icon, ImVec2 c) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 color = color32(ICON_COLOR);
  switch (icon) {
    case AuthIcon::User:
      draw->AddCircle(ImVec2(c.x, c.y - 5), 4, color, 0, 1.8F);
      polyline(draw, c, {{-8, 9}, {-7, 3}, {-3, 1}, {3, 1}, {7, 3}, {8, 9}}, color);
      break;
    case AuthIcon::Lock:
      polyline(draw, c, {{-5, -1}, {-5, -5}, {-3, -8}, {3, -8}, {5, -5}, {5, -1}}, color);
      polyline(draw, c, {{-8, -1}, {8, -1}, {8, 9}, {-8, 9}}, color, true);
      break;
    case AuthIcon::Code:
      draw->AddCircle(c, 9, color, 0, 1.8F);
      draw->AddCircleFilled(c, 2, color);
      break;
  }
}

// A button with its own colours, corner radius and minimum size.
struct ButtonLook {
  Rgb fill;
  Rgb text;
  std::optional<Rgb> outline;
  float radius = 8;
  ImVec2 min_size{128, 35};
};

bool styled_button(std::string_view label, const ButtonLook& look) {
  const std::string text(label);
  // The true flag stops measuring at "##", so an id suffix takes no space.
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str(), nullptr, true);
  const ImGuiStyle& style = ImGui::GetStyle();
  // E.g. min width 128, text 150 and padding 4 give 158; a 40-wide label keeps 128.
  const ImVec2 size(std::max(look.min_size.x, text_size.x + style.FramePadding.x * 2),
                    std::max(look.min_size.y, text_size.y + style.FramePadding.y * 2));
  ImGui::PushStyleColor(ImGuiCol_Button, color4(look.fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, color4(darker(look.fill, 0.95F)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, color4(darker(look.fill, 0.88F)));
  ImGui::PushStyleColor(ImGuiCol_Text, color4(look.text));
  // Without an outline the border takes the fill colour and its width below is zero.
  ImGui::PushStyleColor(ImGuiCol_Border, color4(look.outline.value_or(look.fill)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, look.radius);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, look.outline ? 1.0F : 0.0F);
  const bool clicked = ImGui::Button(text.c_str(), size);
  // The outline of a widget turns ACCENT while the pointer is over it.
  if (look.outline && ImGui::IsItemHovered() && !ImGui::IsItemActive()) {
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        color32(ACCENT), look.radius, 0, 1.0F);
  }
  // The pops match the two vars and five colours pushed above.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  return clicked;
}

}  // namespace

// The same full-viewport, undecorated window as the settings window, with the given padding; each
// call must be followed by end_window_area.
void begin_window_area(const char* id, float padding) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin(id, nullptr, flags);
  ImGui::PopStyleVar(3);
}

void end_window_area() {
  ImGui::End();
}

void text(std::string_view content, const TextStyle& style) {
  // The font is pushed before the cut, so the measuring lambda sees the font the text is drawn in.
  ScopedFont font(style.size, style.strong);
  std::string cut;
  if (style.cut_in_middle) {
    cut = cut_in_middle(content, ImGui::GetContentRegionAvail().x, [](std::string_view part) {
      return ImGui::CalcTextSize(part.data(), part.data() + part.size()).x;
    });
    // `content` now views `cut`, which lives until the end of this call.
    content = cut;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, color4(style.color));
  // Wrap position 0 wraps at the content region's right edge, which a RightEdge may have narrowed.
  if (style.wrap)
    ImGui::PushTextWrapPos(0.0F);
  ImGui::TextUnformatted(content.data(), content.data() + content.size());
  if (style.wrap)
    ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void heading(std::string_view content) {
  text(content, {.size = HEADING_SIZE, .color = TEXT_COLOR, .strong = true});
}

void space(float points) {
  // The next item still adds the vertical item spacing, so only the rest is a dummy: 12 with
  // spacing 4 gives 8; a value below the spacing gives 0.
  ImGui::Dummy(ImVec2(0, std::max(0.0F, points - ImGui::GetStyle().ItemSpacing.y)));
}

void space_x(float points) {
  ImGui::Dummy(ImVec2(points, 0));
  // Zero spacing lets the next item start right after the gap.
  ImGui::SameLine(0, 0);
}

void same_row() {
  ImGui::SameLine();
}

// Reserves a 16 by 16 px cell and draws a 4.2-radian arc whose start turns 6 radians per second of
// toolkit time.
void spinner() {
  const float radius = 8;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(radius * 2, radius * 2));
  const ImVec2 centre(start.x + radius, start.y + radius);
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0F;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius - 1.5F, t, t + 4.2F, 24);
  draw->PathStroke(color32(ACCENT), ImDrawFlags_None, 2.5F);
}

void begin_disabled(bool disabled) {
  ImGui::BeginDisabled(disabled);
}

void end_disabled() {
  ImGui::EndDisabled();
}

void frame(const FrameStyle& style, const std::function<void()>& contents) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImDrawListSplitter splitter;
  // Contents go to channel 1 and the background to channel 0, which Merge puts underneath.
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);

  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Taken before the margins move the cursor, so a full-width frame spans the whole available
  // width.
  const float full_right = start.x + ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + style.margin_x, start.y + style.margin_y));
  ImGui::BeginGroup();
  {
    std::optional<RightEdge> edge;
    // Full-width contents end margin_x before the frame's right side.
    if (style.full_width)
      edge.emplace(full_right - style.margin_x);
    contents();
  }
  ImGui::EndGroup();
  const ImVec2 inner_max = ImGui::GetItemRectMax();
  // E.g. start (10,20), margins 7 and contents ending at (60,56) give end (67,63).
  const ImVec2 end(style.full_width ? full_right : inner_max.x + style.margin_x,
                   inner_max.y + style.margin_y);

  splitter.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(start, end, color32(style.fill), style.radius);
  if (style.outline)
    draw->AddRect(start, end, color32(*style.outline), style.radius, 0, style.outline_width);
  splitter.Merge(draw);

  // The cursor returns to the start and one dummy of the frame's size, 57 by 43 in the example
  // above, advances the layout past it.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
}

void column(float width, const std::function<void()>& contents) {
  // Contents are narrowed to end `width` px right of where the column starts.
  const float left = ImGui::GetCursorScreenPos().x;
  ImGui::BeginGroup();
  {
    RightEdge edge(left + width);
    contents();
  }
  ImGui::EndGroup();
}

void navigation(Page& selected, Page page, std::string_view label) {
  // A click writes `page` into `selected`; later calls style the new selection.
  const bool is_selected = selected == page;
  ButtonLook look{.fill = is_selected ? ACCENT : WHITE,
                  .text = is_selected ? WHITE : TEXT_COLOR,
                  .outline = is_selected ? ACCENT : OUTLINE,
                  .radius = 9,
                  .min_size = {130, 34}};
  if (styled_button(label, look))
    selected = page;
}

void page_title(std::string_view title, std::string_view subtitle) {
  text(title, {.size = 23, .color = TEXT_COLOR});
  text(subtitle, {.size = 13, .color = WEAK_TEXT_COLOR});
  space(14);
}

void card(std::string_view title, std::string_view subtitle,
          const std::function<void()>& contents) {
  FrameStyle style{.fill = WHITE,
                   .radius = 14,
                   .margin_x = 18,
                   .margin_y = 18,
                   .full_width = true,
                   .outline = OUTLINE};
  frame(style, [&] {
    text(title, {.size = 17, .color = TEXT_COLOR, .strong = true});
    text(subtitle, {.size = 12, .color = WEAK_TEXT_COLOR, .strong = false, .wrap = true});
    space(10);
    contents();
  });
}

void panel(const std::function<void()>& contents) {
  frame({.fill = PANEL_FILL, .radius = 9, .margin_x = 12, .margin_y = 12, .full_width = true},
        contents);
}

// The disabled block greys the button and blocks input; the returned value also requires
// `enabled`.
bool Button::add(bool enabled) const {
  const bool primary = kind_ == Kind::Primary;
  // Primary: accent fill, white text, no outline; secondary: white fill, accent text, outlined.
  ButtonLook look{.fill = primary ? ACCENT : WHITE,
                  .text = primary ? WHITE : ACCENT,
                  .outline = primary ? std::nullopt : std::optional<Rgb>(OUTLINE)};
  ImGui::BeginDisabled(!enabled);
  const bool clicked = styled_button(label_, look);
  ImGui::EndDisabled();
  return clicked && enabled;
}

// Converts the last item's top-left from screen to scrolled page coordinates, adding the page's
// greatest vertical scroll, all rounded; e.g. screen y 300, window y 100 and scroll 50 give y 250.
RowPlace item_place() {
  const ImVec2 on_screen = ImGui::GetItemRectMin();
  const ImVec2 page = ImGui::GetWindowPos();
  return {static_cast<int>(std::lround(on_screen.x - page.x + ImGui::GetScrollX())),
          static_cast<int>(std::lround(on_screen.y - page.y + ImGui::GetScrollY())),
          static_cast<int>(std::lround(ImGui::GetScrollMaxY()))};
}

Button primary_button(std::string_view label) {
  return {Button::Kind::Primary, label};
}

Button secondary_button(std::string_view label) {
  return {Button::Kind::Secondary, label};
}

void labeled_input(std::string_view label, std::string& value) {
  text(label, {.size = 12, .color = WEAK_TEXT_COLOR});
  // The "##" prefix keeps the label out of view and makes it the id; two inputs with the same
  // label in one id scope would share an id.
  const std::string id = "##" + std::string(label);
  // At most 510 px wide, less when the region is narrower.
  ImGui::SetNextItemWidth(std::min(510.0F, ImGui::GetContentRegionAvail().x));
  ImGui::InputText(id.c_str(), &value);
}

AuthInputResult auth_input(std::string& value, std::string_view hint, AuthIcon icon,
                           bool* show_password, bool busy) {
  AuthInputResult result;
  const std::string hint_text(hint);
  // The hint becomes the id scope, so fields with different hints keep separate "##input" and
  // "##eye" ids.
  ImGui::PushID(hint_text.c_str());
  FrameStyle style{.fill = WHITE,
                   .radius = 13,
                   .margin_x = 14,
                   .margin_y = 8,
                   .full_width = true,
                   .outline = OUTLINE,
                   .outline_width = 1.5F};
  frame(style, [&] {
    ScopedFont font(18, false);
    const float row_height = 28;
    // The icon area only senses hovering.
    const ImVec2 icon_start = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(24, row_height));
    draw_auth_icon(icon, ImVec2(icon_start.x + 12, icon_start.y + row_height / 2));
    ImGui::SameLine(0, 8);

    const bool password_field = show_password != nullptr;
    // A password field leaves 38 px for the 28 px eye button and its gap; the input stays at least
    // 100 wide.
    const float width =
        std::max(100.0F, ImGui::GetContentRegionAvail().x - (password_field ? 38.0F : 0.0F));
    ImGuiInputTextFlags flags = 0;
    if (password_field && !*show_password)
      flags |= ImGuiInputTextFlags_Password;
    // The toolkit's disabled state only keeps an input from being clicked: one that has the
    // keyboard when it becomes disabled goes on taking keys. Read-only, it keeps its text.
    if (busy)
      flags |= ImGuiInputTextFlags_ReadOnly;
    // Centres the input in the 28 px row: a 24 px frame height gives an offset of 2.
    const float text_offset = (row_height - ImGui::GetFrameHeight()) / 2;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0F, text_offset));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0F);
    ImGui::SetNextItemWidth(width);
    ImGui::BeginDisabled(busy);
    const bool changed = ImGui::InputTextWithHint("##input", hint_text.c_str(), &value, flags);
    // Read before EndDisabled, while the input is still the last item.
    const bool deactivated = ImGui::IsItemDeactivated();
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    // Submitted means the input lost focus in a frame where Enter was pressed, which tells Enter
    // apart from clicking elsewhere; nothing counts while busy.
    const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
    result.changed = changed && !busy;
    result.submitted = deactivated && enter && !busy;

    if (password_field) {
      ImGui::SameLine();
      // Undoes the offset so the eye button lines up with the row top, not with the lowered input.
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() - std::max(0.0F, text_offset));
      const ImVec2 eye_start = ImGui::GetCursorScreenPos();
      // The flags above were built before the toggle, so the input changes next frame while the
      // icon below already shows the new state.
      if (ImGui::InvisibleButton("##eye", ImVec2(28, 28)))
        *show_password = !*show_password;
      const bool hovered = ImGui::IsItemHovered();
      const ImU32 color = color32(hovered ? ACCENT : WEAK_TEXT_COLOR);
      const ImVec2 e(eye_start.x + 14, eye_start.y + 14);
      ImDrawList* draw = ImGui::GetWindowDrawList();
      polyline(draw, e, {{-12, 0}, {-6, -6}, {0, -8}, {6, -6}, {12, 0}}, color);
      polyline(draw, e, {{-12, 0}, {-6, 6}, {0, 8}, {6, 6}, {12, 0}}, color);
      draw->AddCircle(e, 3, color, 0, 1.8F);
      // A slash across the eye while the password is hidden.
      if (!*show_password)
        polyline(draw, e, {{-10, 10}, {10, -10}}, color);
      if (hovered) {
        ScopedFont tip_font(BODY_SIZE, false);
        ImGui::SetTooltip("%s", *show_password ? "Скрыть пароль" : "Показать пароль");
      }
    }
  });
  ImGui::PopID();
  return result;
}

// Not full width, so the badge is only as wide as the label plus its 10 px margins.
void badge(std::string_view label, Rgb color) {
  frame({.fill = BADGE_FILL, .radius = 20, .margin_x = 10, .margin_y = 5},
        [&] { text(label, {.size = 12, .color = color}); });
}

}  // namespace plomix::tray
