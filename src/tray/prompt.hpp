#pragma once

// The print-permission prompt: a second window that asks whether a waiting site may print. The
// main window's ui asks for it in every painted frame while a site waits; the prompt exists as
// long as it is asked for.

#include <memory>
#include <string>

#include "tray/result_event.hpp"

namespace plomix::domains {
class DomainApprovals;
}

namespace plomix::tray {

inline constexpr std::string_view PROMPT_TITLE = "Разрешение печати — Plomix.Tray";
inline constexpr int PROMPT_WIDTH = 480;
inline constexpr int PROMPT_HEIGHT = 250;

// What the prompt holds, captured afresh in every painted frame of the main window.
struct PromptRequest {
  EventSender events_tx;
  std::string origin;        // as the store holds it
  std::string prompt_error;  // the error as it was in that frame
  std::shared_ptr<domains::DomainApprovals> approvals;
};

// What the user did in one paint of the prompt.
enum class PromptAnswer { None, Allow, Refuse, Closed };

// What the prompt window must do after an answer.
struct PromptOutcome {
  bool close_prompt = false;  // ask the prompt window to close
  bool paint_main = false;    // ask the main window to paint, even while hidden
};

// Gives the answer to the store. A failure text travels to the main window as
// DomainDecisionFailed; a closed window refuses and is closing anyway.
[[nodiscard]] PromptOutcome answer_prompt(const PromptRequest& request, PromptAnswer answer);

// Draws the prompt for one paint (needs the toolkit) and returns what the user did.
[[nodiscard]] PromptAnswer draw_prompt(const PromptRequest& request);

}  // namespace plomix::tray
