/*
 * Turns a panel's fetch request into the manual token job, or into the status line that refuses
 * it.
 */
#include "tray/token_fetch.hpp"

namespace plomix::tray {

std::variant<FetchJob, std::string> prepare_fetch(
    const Config& config, const FetchRequest& request,
    const std::vector<AvailableOrganization>& organizations,
    const std::vector<AvailableCertificate>& certificates) {
  Config trial = config;
  MarkingOrganization organization = request.organization;
  if (request.kind == TokenKind::Suz)
    organization.refresh_suz = true;
  else
    organization.refresh_crpt = true;
  // Narrowing to one organisation keeps the other configured organisations out of the checks.
  trial.organizations = {organization};
  trial.documents.enabled = false;

  if (auto message = validate_selected_choices(trial, organizations, certificates))
    return std::move(*message);
  if (auto valid = trial.validate(); !valid)
    return "Нельзя получить токен: " + valid.error();
  // The job gets the organisation as requested, not the trial copy with its refresh flag forced
  // on.
  return FetchJob{trial.marking, request.organization, request.kind};
}

}  // namespace plomix::tray
