#include "tray/prompt.hpp"

#include "domains/domain_approvals.hpp"

namespace plomix::tray {

PromptOutcome answer_prompt(const PromptRequest& request, PromptAnswer answer) {
  if (answer == PromptAnswer::None)
    return {};
  Status decided = request.approvals->decide(request.origin, answer == PromptAnswer::Allow);
  if (!decided)
    request.events_tx.send(ResultEvent::DomainDecisionFailed{decided.error()});
  // A window being closed goes anyway; a button closes it only when the answer was stored.
  const bool close = answer == PromptAnswer::Closed || decided.ok();
  return {.close_prompt = close, .paint_main = true};
}

}  // namespace plomix::tray
