#pragma once

// The window's fonts: DejaVu Sans regular and bold at the sizes the pages use, with the Cyrillic
// letters and the few signs outside it that the texts use (· « » — … ● №).

#include <initializer_list>

#include "util/result.hpp"

struct ImFont;
struct ImFontAtlas;

namespace plomix::tray {

struct FontFace {
  float size = 14.0F;
  bool bold = false;
};

// Adds every face to `atlas`; the first becomes the default font. A font file that is missing or
// unreadable is the failure, with its path.
[[nodiscard]] Status load_fonts(ImFontAtlas& atlas, std::initializer_list<FontFace> faces);

// The faces of the main window and of the prompt.
[[nodiscard]] Status load_main_fonts(ImFontAtlas& atlas);
[[nodiscard]] Status load_prompt_fonts(ImFontAtlas& atlas);

// The current context's font closest to `size` in the wanted weight.
[[nodiscard]] ImFont* font_for(float size, bool bold);

}  // namespace plomix::tray
