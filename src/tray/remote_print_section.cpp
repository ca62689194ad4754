/*
 * Draws the remote-print section inside a framed group and collects what the user did this frame
 * into a SectionInput, then lets gateway_ui::apply turn that into changes of `section` and the
 * action for the page. Widgets edit copies such as name, ticked and enabled, so only a real edit
 * lands in the input. gateway_ui's rules decide when the identity fields and printer boxes are
 * disabled.
 */
#include "tray/remote_print_section.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "tray/widgets.hpp"

namespace plomix::tray {

using namespace gateway_ui;

GatewayAction remote_print_section(RemotePrintConfig& section, const SectionContext& context,
                                   const std::string& error) {
  SectionInput input;
  // The toolkit's group frame: a thin outline with a small radius and a margin of 6.
  const FrameStyle group{PANEL_FILL, 2.0F, 6.0F, 6.0F, true, OUTLINE};
  frame(group, [&] {
    heading(HEADING);
    text(INTRO, {.wrap = true});
    if (!context.logged_in)
      text(LOGIN_HINT, {.wrap = true});

    begin_disabled(!identity_enabled(section, context));
    text(NAME_LABEL);
    std::string name = section.name;
    if (ImGui::InputText("##gateway-name", &name))
      input.name = std::move(name);
    const std::string closed = organization_text(section, context.organizations);
    const std::string combo_id = "##" + std::string(ORGANIZATION_COMBO_ID);
    if (ImGui::BeginCombo(combo_id.c_str(), closed.c_str())) {
      for (const auto& organization : context.organizations) {
        // The organization id as ID keeps selectables apart even when two labels read the same.
        ImGui::PushID(static_cast<int>(organization.id));
        if (ImGui::Selectable(organization.label().c_str(),
                              organization.id == section.organization_id))
          input.chosen_organization = organization.id;
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    end_disabled();

    begin_disabled(!printers_enabled(context));
    text(PRINTERS_LABEL);
    int index = 0;
    for (const auto& printer : context.printers) {
      ImGui::PushID(index++);
      bool ticked = printer_ticked(section, printer);
      if (ImGui::Checkbox(printer.c_str(), &ticked))
        input.toggled_printers.push_back(printer);
      ImGui::PopID();
    }
    bool enabled = section.enabled;
    if (ImGui::Checkbox(std::string(SWITCH_LABEL).c_str(), &enabled))
      input.switch_ticked = enabled;
    end_disabled();

    if (register_again_shown(section, context))
      input.register_again = secondary_button(REGISTER_AGAIN).add();
    if (context.busy) {
      spinner();
      same_row();
      text(REGISTERING);
    }
    if (auto line = state_line(section, context))
      text(*line, {.wrap = true});
    if (!error.empty())
      text(error, {.color = PURE_RED, .wrap = true});
  });
  return apply(section, input, context);
}

}  // namespace plomix::tray
