#pragma once

struct ImGuiStyle;

namespace plomix::tray {

// The window's global look on top of the toolkit's light theme: text colours, panel fill, accent,
// widget fills and outlines, item spacing 8 x 8 and button padding 12 x 7.
void apply_look(ImGuiStyle& style);

}  // namespace plomix::tray
