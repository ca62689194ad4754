#include "tray/settings_app.hpp"
#include "tray/widgets.hpp"

namespace plomix::tray {

void SettingsApp::diagnostics_page(WindowContext& /*ctx*/) {
  page_title("Диагностика", "Проверьте локальный API, принтеры и последние ошибки");
}

}  // namespace plomix::tray
