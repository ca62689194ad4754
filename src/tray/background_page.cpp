#include "tray/settings_app.hpp"
#include "tray/widgets.hpp"

namespace plomix::tray {

void SettingsApp::background_page(WindowContext& /*ctx*/) {
  page_title("Честный знак и СУЗ", "Фоновые операции работают без открытого браузера");
}

}  // namespace plomix::tray
