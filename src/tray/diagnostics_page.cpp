#include <imgui.h>

#include <string>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "support_report/support_report.hpp"
#include "tray/settings_app.hpp"
#include "tray/widgets.hpp"

namespace plomix::tray {
namespace {

// The report box is at least this many rows high; a longer report makes it grow.
constexpr int REPORT_MIN_ROWS = 12;

// The report as text to read: a label, so it can be neither typed into nor focused.
void report_view(const std::string& report) {
  frame({.fill = PANEL_FILL, .radius = 8, .margin_x = 12, .margin_y = 12, .full_width = true}, [&] {
    const float top = ImGui::GetCursorPosY();
    text(report, {.color = TEXT_COLOR, .wrap = true});
    const float drawn = ImGui::GetCursorPosY() - top;
    const float minimum = ImGui::GetTextLineHeightWithSpacing() * REPORT_MIN_ROWS;
    if (drawn < minimum)
      ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, minimum - drawn));
  });
}

}  // namespace

void SettingsApp::diagnostics_page(WindowContext& /*ctx*/) {
  page_title("Диагностика", "Проверьте локальный API, принтеры и последние ошибки");

  card("Проверка печати", "Отчёт можно передать поддержке Plomix.", [&] {
    if (primary_button("Проверить снова").add())
      refresh_diagnostics();
    same_row();
    if (secondary_button("Скопировать отчёт").add()) {
      // The copy is made when the report this starts arrives, not from the one on screen.
      copy_report_requested = true;
      refresh_diagnostics();
    }
    space(10);
    if (report.empty()) {
      text("Диагностика загружается…");
    } else {
      report_view(report);
    }
  });

  space(12);

  card("Последние ошибки", "Список обновляется во время работы приложения.", [&] {
    // Read live every frame, so it can be newer than the report's own list.
    std::vector<std::string> shown = support_report::newest_first(diagnostics::recent_errors());
    if (shown.empty()) {
      text("Ошибок пока нет", {.color = SUCCESS_COLOR});
    }
    for (const std::string& line : shown)
      text(line, {.color = TEXT_COLOR, .wrap = true});
  });

  if (!status.empty()) {
    space(8);
    text(status);
  }
}

}  // namespace plomix::tray
