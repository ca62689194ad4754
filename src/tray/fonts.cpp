/*
 * Loads DejaVu Sans faces into an ImGui font atlas, naming each by weight and size, and later
 * picks the loaded face nearest a requested size and weight. Fonts must be loaded into a context's
 * atlas before font_for runs in that context. Faces it cannot match exactly go into a
 * mutex-guarded list that missing_faces copies out.
 */
#include "tray/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <imgui.h>

namespace plomix::tray {
namespace {

constexpr const char* REGULAR_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* BOLD_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Latin with Latin-1 (« » ·), Cyrillic, general punctuation (— …), № and ●.
constexpr ImWchar GLYPH_RANGES[] = {
    0x0020, 0x00FF, 0x0400, 0x052F, 0x2010, 0x205E, 0x2116, 0x2116, 0x25CF, 0x25CF, 0,
};

// The font's name says its face, so that font_for can find it again: "b17" is bold at 17.
std::string face_name(const FontFace& face) {
  // The size is truncated, so 17.5 bold also gives "b17"; font_for reads only the first letter.
  return (face.bold ? "b" : "r") + std::to_string(static_cast<int>(face.size));
}

std::mutex missing_mutex;
// Shared by every window's context, so each access takes missing_mutex.
std::vector<FontFace> missing;

void remember_missing(const FontFace& face) {
  const std::lock_guard lock(missing_mutex);
  // The linear search keeps each face once, in first-asked order.
  if (std::find(missing.begin(), missing.end(), face) == missing.end())
    missing.push_back(face);
}

}  // namespace

Status load_fonts(ImFontAtlas& atlas, std::initializer_list<FontFace> faces) {
  for (const FontFace& face : faces) {
    const char* file = face.bold ? BOLD_FILE : REGULAR_FILE;
    std::error_code error;
    // The error_code overload reports a path it cannot stat as missing instead of throwing.
    if (!std::filesystem::is_regular_file(file, error))
      return fail(std::string("Не найден шрифт ") + file + " (пакет fonts-dejavu-core)");
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    std::snprintf(config.Name, sizeof(config.Name), "%s", face_name(face).c_str());
    if (atlas.AddFontFromFileTTF(file, face.size, &config, GLYPH_RANGES) == nullptr)
      return fail(std::string("Не удалось загрузить шрифт ") + file);
  }
  return {};
}

Status load_main_fonts(ImFontAtlas& atlas) {
  return load_fonts(atlas, {{14, false},
                            {12, false},
                            {13, false},
                            {18, false},
                            {23, false},
                            {29, false},
                            {12, true},
                            {17, true},
                            {20, true},
                            {23, true}});
}

Status load_prompt_fonts(ImFontAtlas& atlas) {
  return load_fonts(atlas, {{14, false}, {14, true}, {20, true}});
}

ImFont* font_for(float size, bool bold) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ImFont* best = nullptr;
  float best_distance = 0;
  for (ImFont* font : atlas->Fonts) {
    // Fonts without config data are skipped, and weight comes from the name's first letter.
    if (font->ConfigData == nullptr || (font->ConfigData->Name[0] == 'b') != bold)
      continue;
    const float distance = std::fabs(font->FontSize - size);
    // The strict comparison keeps the earlier font on a tie: regular 13.5 is 0.5 from both 14 and
    // 13, and 14 wins as loaded first.
    if (best == nullptr || distance < best_distance) {
      best = font;
      best_distance = distance;
    }
  }
  if (best == nullptr || best_distance > 0)
    remember_missing({size, bold});
  // With no face of that weight, the context's current font is drawn.
  return best != nullptr ? best : ImGui::GetFont();
}

std::vector<FontFace> missing_faces() {
  const std::lock_guard lock(missing_mutex);
  return missing;
}

namespace detail {

void forget_missing_faces_for_tests() {
  const std::lock_guard lock(missing_mutex);
  missing.clear();
}

}  // namespace detail

}  // namespace plomix::tray
