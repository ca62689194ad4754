#pragma once

// The fetch-now button of a token panel: the checks a request passes before the manual token job
// starts, and what that job is given.

#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "tray/choice_rules.hpp"
#include "tray/token_panel.hpp"

namespace plomix::tray {

// A panel's button was clicked: a copy of the configured organisation and the kind.
struct FetchRequest {
  MarkingOrganization organization;
  TokenKind kind = TokenKind::ChestnyZnak;
};

// What the manual token job gets.
struct FetchJob {
  MarkingConfig marking;
  MarkingOrganization organization;  // as configured
  TokenKind kind = TokenKind::ChestnyZnak;
};

// The job to start, or the status line that refuses the request. The checks run on a copy of the
// configuration that holds only the requested organisation, with the requested kind switched on
// and document signing off.
[[nodiscard]] std::variant<FetchJob, std::string> prepare_fetch(
    const Config& config, const FetchRequest& request,
    const std::vector<AvailableOrganization>& organizations,
    const std::vector<AvailableCertificate>& certificates);

}  // namespace plomix::tray
