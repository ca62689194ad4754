#include "tray/settings_app.hpp"

namespace plomix::tray {

// STUB (organisations and certificates, issue 18): the preselection of certificates and the
// adding of newly loaded organisations replace this.
void SettingsApp::apply_preferred_choices() {}

}  // namespace plomix::tray
