#pragma once

// The window's fonts: DejaVu Sans regular and bold at the sizes the pages use, with the Cyrillic
// letters and the few signs outside it that the texts use (· « » — … ● №).

#include <initializer_list>
#include <vector>

#include "util/result.hpp"

struct ImFont;
struct ImFontAtlas;

namespace plomix::tray {

struct FontFace {
  float size = 14.0F;
  bool bold = false;
  bool operator==(const FontFace&) const = default;
};

// Adds every face to `atlas`; the first becomes the default font. A font file that is missing or
// unreadable is the failure, with its path.
[[nodiscard]] Status load_fonts(ImFontAtlas& atlas, std::initializer_list<FontFace> faces);

// The faces of the main window and of the prompt: each size and weight that their drawing asks
// for, and no more (every face makes the font atlas larger).
[[nodiscard]] Status load_main_fonts(ImFontAtlas& atlas);
[[nodiscard]] Status load_prompt_fonts(ImFontAtlas& atlas);

// The current context's font of `size` in the wanted weight. When none was loaded, the closest
// face is drawn instead and the face asked for is remembered: the loaded faces lack a size the
// drawing uses.
[[nodiscard]] ImFont* font_for(float size, bool bold);

// The faces that font_for was asked for and did not find, each once, in the order first asked.
[[nodiscard]] std::vector<FontFace> missing_faces();

namespace detail {
// Forgets the faces remembered so far, so that a test sees the ones its own drawing asks for.
// For tests.
void forget_missing_faces_for_tests();
}  // namespace detail

}  // namespace plomix::tray
