#pragma once

// The remote-print section at the top of the page Печать, drawn with the toolkit. The rules it
// applies are gateway_ui's; this only turns them into widgets and the user's use of the widgets
// back into a frame's input.

#include <string>

#include "config/config.hpp"
#include "gateway_ui/gateway_ui.hpp"

namespace plomix::tray {

// Draws the section, applies what the user did to `section` and says what the page must do.
[[nodiscard]] gateway_ui::GatewayAction remote_print_section(
    RemotePrintConfig& section, const gateway_ui::SectionContext& context,
    const std::string& error);

}  // namespace plomix::tray
