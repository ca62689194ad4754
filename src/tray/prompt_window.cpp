#include "tray/prompt.hpp"
#include "tray/widgets.hpp"

namespace plomix::tray {

PromptAnswer draw_prompt(const PromptRequest& request) {
  begin_window_area("##prompt", 24);

  heading("Разрешить печать?");
  space(12);
  text("Сайт запрашивает доступ к принтерам этого компьютера:", {.wrap = true});
  // On one line, whatever its length, so that the buttons keep their place in the fixed window;
  // its end says whose site it is.
  text(request.origin, {.color = TEXT_COLOR, .strong = true, .cut_in_middle = true});
  space(10);
  text("Разрешение сохранится только для этого адреса сайта.",
       {.color = WEAK_TEXT_COLOR, .strong = false, .wrap = true});
  if (!request.prompt_error.empty()) {
    space(8);
    text(request.prompt_error, {.color = ERROR_COLOR, .strong = false, .wrap = true});
  }
  space(18);
  PromptAnswer answer = PromptAnswer::None;
  if (primary_button("Разрешить и запомнить").add())
    answer = PromptAnswer::Allow;
  same_row();
  if (secondary_button("Отклонить").add())
    answer = PromptAnswer::Refuse;

  end_window_area();
  return answer;
}

}  // namespace plomix::tray
