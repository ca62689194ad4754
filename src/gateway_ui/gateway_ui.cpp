/*
 * Decides, from plain values, which controls of the remote-print section are enabled and what one
 * frame of input does to the edited section. apply runs the identity edits, then the printer
 * toggles and the switch, then the register-again button, each gated by the same enabling rules
 * the drawing uses, and returns the single action with the highest precedence.
 */
#include "gateway_ui/gateway_ui.hpp"

#include <algorithm>

namespace plomix::gateway_ui {

// Name and organisation can be edited only while logged in, not busy, and with remote printing
// off.
bool identity_enabled(const RemotePrintConfig& section, const SectionContext& context) {
  return context.logged_in && !context.busy && !section.enabled;
}

bool printers_enabled(const SectionContext& context) {
  return context.logged_in && !context.busy;
}

// Offered only when there is a registered gateway id to discard.
bool register_again_shown(const RemotePrintConfig& section, const SectionContext& context) {
  return context.logged_in && !context.busy && !section.enabled && section.gateway_id.has_value();
}

std::string organization_text(const RemotePrintConfig& section,
                              const std::vector<cabinet::AvailableOrganization>& organizations) {
  // An id that matches no loaded organisation, including any id while the list is still empty,
  // shows NO_ORGANIZATION.
  for (const auto& organization : organizations) {
    if (organization.id == section.organization_id)
      return organization.label();
  }
  return std::string(NO_ORGANIZATION);
}

bool printer_ticked(const RemotePrintConfig& section, std::string_view name) {
  return std::find(section.printers.begin(), section.printers.end(), name) !=
         section.printers.end();
}

std::optional<std::string_view> state_line(const RemotePrintConfig& section,
                                           const SectionContext& context) {
  if (!section.enabled)
    return std::nullopt;
  return context.logged_in ? RUNNING : PAUSED;
}

namespace {

bool is_loaded_printer(const SectionContext& context, std::string_view name) {
  return std::find(context.printers.begin(), context.printers.end(), name) !=
         context.printers.end();
}

bool is_loaded_organization(const SectionContext& context, std::uint64_t id) {
  return std::any_of(context.organizations.begin(), context.organizations.end(),
                     [id](const auto& organization) { return organization.id == id; });
}

}  // namespace

GatewayAction apply(RemotePrintConfig& section, const SectionInput& input,
                    const SectionContext& context) {
  bool changed = false;
  bool register_again = false;
  bool resume = false;

  // The identity gate reads `enabled` before this frame's switch is applied, so turning the switch
  // off does not unlock name edits in the same frame.
  if (identity_enabled(section, context)) {
    if (input.name && *input.name != section.name) {
      section.name = *input.name;
      changed = true;
    }
    // A choice outside the loaded list is ignored, which also covers any choice before the list
    // has loaded.
    if (input.chosen_organization && is_loaded_organization(context, *input.chosen_organization) &&
        *input.chosen_organization != section.organization_id) {
      section.organization_id = *input.chosen_organization;
      // A gateway belongs to one organisation: another one needs a registration of its own.
      section.gateway_id.reset();
      changed = true;
    }
  }

  if (printers_enabled(context)) {
    for (const auto& name : input.toggled_printers) {
      if (!is_loaded_printer(context, name))
        continue;
      const bool was_ticked = printer_ticked(section, name);
      // Erasing first also removes duplicates; clicking a printer twice in one frame moves it to
      // the end: [A, B] with toggles [A, A] becomes [B] then [B, A], and changed is set.
      std::erase(section.printers, name);
      if (!was_ticked)
        section.printers.push_back(name);
      changed = true;
    }
    if (input.switch_ticked && *input.switch_ticked != section.enabled) {
      // Switching on never sets `enabled` here: without a gateway id registration turns it on,
      // with one the account check does.
      if (*input.switch_ticked && !section.gateway_id) {
        register_again = true;  // the registration switches it on
      } else if (*input.switch_ticked) {
        resume = true;  // switched on once the account is confirmed
      } else {
        section.enabled = false;
        changed = true;
      }
    }
  }

  // Checked after the switch step, so a switch turned off in this same frame already lets the
  // button act.
  if (input.register_again && register_again_shown(section, context)) {
    section.gateway_id.reset();
    register_again = true;
  }

  // RegisterAgain beats Resume, which beats Changed; edits of this frame stay in `section` even
  // when a higher action hides Changed.
  if (register_again)
    return GatewayAction::RegisterAgain;
  if (resume)
    return GatewayAction::Resume;
  return changed ? GatewayAction::Changed : GatewayAction::None;
}

}  // namespace plomix::gateway_ui
