/*
 * Sets the window's ImGui style from the palette. It starts from the toolkit's light theme,
 * replaces the colours of text, panels, frames, headers and popups, and sets border, spacing,
 * padding and rounding metrics.
 */
#include "tray/look.hpp"

#include <imgui.h>

#include "tray/palette.hpp"

namespace plomix::tray {
namespace {

// Converts 0 to 255 channels to ImGui's 0 to 1 floats. For example, ACCENT {0, 167, 231} becomes
// about {0, 0.655, 0.906, alpha}.
ImVec4 rgb(Rgb c, float alpha = 1.0F) {
  return {c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, alpha};
}

}  // namespace

void apply_look(ImGuiStyle& style) {
  // Must run first, because it overwrites every colour; the overrides below only hold when applied
  // after it.
  ImGui::StyleColorsLight(&style);
  ImVec4* colors = style.Colors;
  colors[ImGuiCol_Text] = rgb(TEXT_COLOR);
  colors[ImGuiCol_TextDisabled] = rgb(WEAK_TEXT_COLOR);
  colors[ImGuiCol_WindowBg] = rgb(PANEL_FILL);
  // A zero alpha makes child regions transparent, so the window's panel fill shows through them.
  colors[ImGuiCol_ChildBg] = rgb(PANEL_FILL, 0.0F);
  colors[ImGuiCol_TextSelectedBg] = rgb(ACCENT, 0.35F);
  colors[ImGuiCol_CheckMark] = rgb(ACCENT);
  colors[ImGuiCol_SliderGrab] = rgb(ACCENT);
  colors[ImGuiCol_SliderGrabActive] = rgb(ACCENT);
  colors[ImGuiCol_FrameBg] = rgb(WHITE);
  colors[ImGuiCol_FrameBgHovered] = rgb(WIDGET_HOVERED_FILL);
  colors[ImGuiCol_FrameBgActive] = rgb(WIDGET_ACTIVE_FILL);
  colors[ImGuiCol_Border] = rgb(OUTLINE);
  colors[ImGuiCol_Header] = rgb(WIDGET_ACTIVE_FILL);
  colors[ImGuiCol_HeaderHovered] = rgb(WIDGET_HOVERED_FILL);
  colors[ImGuiCol_HeaderActive] = rgb(WIDGET_ACTIVE_FILL);
  colors[ImGuiCol_PopupBg] = rgb(WHITE);
  style.FrameBorderSize = 1.0F;
  style.ItemSpacing = ImVec2(8, 8);
  style.FramePadding = ImVec2(12, 7);
  style.FrameRounding = 4.0F;
  style.WindowPadding = ImVec2(8, 8);
}

}  // namespace plomix::tray
