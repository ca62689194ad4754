#include "tray/settings_app.hpp"
#include "tray/widgets.hpp"

namespace plomix::tray {

void SettingsApp::printing_page(WindowContext& /*ctx*/) {
  page_title("Печать этикеток", "Принтеры и разрешения сайтов");
}

}  // namespace plomix::tray
