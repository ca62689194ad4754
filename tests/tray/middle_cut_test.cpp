// How a text too wide for its line is cut in the middle.

#include "tray/middle_cut.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plomix::tray {
namespace {

// One unit of width for each character, whatever its bytes.
float characters(std::string_view text) {
  float width = 0;
  // Counts only bytes that start a UTF-8 character: a continuation byte has its top two bits 10,
  // so masking with 0xC0 gives 0x80 and it adds nothing, and a two-byte Cyrillic letter counts
  // once.
  for (char c : text)
    width += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  return width;
}

TEST(CutInMiddle, KeepsTheStartAndTheLargerEndBesideAnEllipsis) {
  struct Case {
    const char* name;
    std::string text;
    float width;
    std::string shown;
  };
  // The ellipsis takes one unit. At width 11 the 26-character address keeps 10 characters, five on
  // each side. At 12 it keeps 11, five at the start and six at the end. At 19 the 20-character
  // address keeps 18, nine and nine. At 6 the Cyrillic text keeps two and three.
  const std::vector<Case> cases = {
      {"a text that fits stays whole", "https://shop.example", 30, "https://shop.example"},
      {"one exactly as wide as the line stays whole", "https://shop.example", 20,
       "https://shop.example"},
      {"an even count kept: halves", "https://abcdefghij.example", 11, "https…ample"},
      {"an odd count kept: the end has one more", "https://abcdefghij.example", 12, "https…xample"},
      {"one character too wide", "https://shop.example", 19, "https://s…p.example"},
      {"Cyrillic characters are never cut", "абвгдеёжзий", 6, "аб…зий"},
      {"a line too narrow for anything else", "https://shop.example", 1, "…"},
      {"a line narrower than the ellipsis", "https://shop.example", 0, "…"},
  };
  for (const Case& c : cases) {
    // Puts the case name on any failure reported in this pass, so a failing row is named.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_in_middle(c.text, c.width, characters), c.shown);
  }
}

}  // namespace
}  // namespace plomix::tray
