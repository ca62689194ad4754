/*
 * Draws the settings window each frame as one borderless window filling the main viewport: the
 * header band, the navigation row, then a child area that scrolls the selected page. A
 * print-permission request waiting in the approvals is handed to the context before drawing. The
 * navigation buttons write straight into `page`, and since the row is drawn before the page area,
 * a click shows the new page in the same frame.
 */
#include <algorithm>
#include <string>

#include <imgui.h>

#include "domains/domain_approvals.hpp"
#include "tray/fonts.hpp"
#include "tray/settings_app.hpp"
#include "tray/widgets.hpp"

namespace plomix::tray {
namespace {

constexpr float PAGE_MARGIN = 18;

ImTextureID texture_id(const Texture& texture) {
  return reinterpret_cast<ImTextureID>(texture.id);  // NOLINT: the toolkit's texture handle
}

}  // namespace

void SettingsApp::ui(WindowContext& ctx) {
  // The request carries a clone of the event sender, the waiting origin, the current prompt error
  // and the approvals.
  if (std::optional<std::string> origin = approvals->pending_origin())
    ctx.request_prompt({events_tx.clone(), std::move(*origin), prompt_error, approvals});

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##settings", nullptr, flags);
  // Window padding, border and rounding are read when the window begins, so the three vars can be
  // popped right after.
  ImGui::PopStyleVar(3);

  header_band();
  space(12);
  navigation_row();
  space(12);
  page_area(ctx);

  ImGui::End();
}

void SettingsApp::header_band() {
  FrameStyle band{.fill = ACCENT, .margin_x = 20, .margin_y = 15, .full_width = true};
  frame(band, [&] {
    const float top = ImGui::GetCursorPosY();
    // Top and right edge are kept to place the version label at the band's right, centred on the
    // row.
    const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
    frame({.fill = WHITE, .radius = 12, .margin_x = 7, .margin_y = 7},
          [&] { ImGui::Image(texture_id(logo), ImVec2(36, 36)); });
    const float row_height = ImGui::GetItemRectSize().y;
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    text(APP_NAME, {.size = 23, .color = WHITE, .strong = true});
    text("Печать и электронная подпись", {.size = 12, .color = WHITE});
    ImGui::EndGroup();
    // The taller of the logo tile and the name block sets the row height.
    const float height = std::max(row_height, ImGui::GetItemRectSize().y);

    const std::string version = "Версия " + std::string(APP_VERSION);
    // Measured in the bold 12 font that text() uses below, so the label ends exactly at the right
    // edge.
    ImGui::PushFont(font_for(12, true));
    const ImVec2 label = ImGui::CalcTextSize(version.c_str());
    ImGui::PopFont();
    ImGui::SameLine();
    // E.g. right 500 and a 60-wide label give x 440; a 50-high row and a 14-high label give
    // top+18.
    ImGui::SetCursorPos(ImVec2(right - label.x, top + (height - label.y) / 2));
    text(version, {.size = 12, .color = WHITE, .strong = true});
  });
}

void SettingsApp::navigation_row() {
  space_x(PAGE_MARGIN);
  navigation(page, Page::Printing, "Печать");
  ImGui::SameLine();
  navigation(page, Page::Background, "Честный знак и СУЗ");
  ImGui::SameLine();
  navigation(page, Page::Diagnostics, "Диагностика");
}

void SettingsApp::page_area(WindowContext& ctx) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("##page", ImVec2(0, 0), false);
  space(2);
  space_x(PAGE_MARGIN);
  // At least 200 wide; the subtraction leaves a right margin equal to the left one.
  const float width = std::max(200.0F, ImGui::GetContentRegionAvail().x - PAGE_MARGIN);
  column(width, [&] {
    switch (page) {
      case Page::Printing:
        printing_page(ctx);
        break;
      case Page::Background:
        background_page(ctx);
        break;
      case Page::Diagnostics:
        diagnostics_page(ctx);
        break;
    }
    space(PAGE_MARGIN);
  });
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

}  // namespace plomix::tray
