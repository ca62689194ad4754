// The widgets of the settings window under the toolkit itself, clicked and typed into through the
// window's input queue: the page buttons, the login input, the password field with its eye and a
// labeled input.

#include "tray/widgets.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/headless_toolkit.hpp"
#include "tray/fonts.hpp"
#include "tray/look.hpp"

namespace plomix::tray {
namespace {

// What a row ends with.
struct Outcome {
  Page page = Page::Printing;
  bool masked = true;   // the password is drawn as stars
  std::string tooltip;  // the eye's tooltip, when one is drawn
  std::string login;    // the login input's text
  // In order: "login changed: TEXT", "password submitted: TEXT", "address changed: TEXT", ...
  std::vector<std::string> reports;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  static const char* const pages[] = {"Печать", "Честный знак и СУЗ", "Диагностика"};
  *out << "page " << pages[static_cast<int>(outcome.page)]
       << (outcome.masked ? ", password masked" : ", password shown") << ", tooltip \""
       << outcome.tooltip << "\", login \"" << outcome.login << "\", reports {";
  for (const std::string& report : outcome.reports)
    *out << " \"" << report << "\"";
  *out << " }";
}

// The parts of the page a row points at, besides the page buttons.
enum class Target { Login, Password, Address, Eye, Nowhere };

// The navigation row, the login form's login and password inputs and one labeled input, drawn as
// the settings window draws them (its look and fonts). Its state is what the window keeps for the
// widgets.
class WidgetPage {
 public:
  WidgetPage() : toolkit_(ImVec2(760, 400), load_main_fonts) {
    EXPECT_TRUE(toolkit_.loaded) << toolkit_.loaded.error();
    apply_look(ImGui::GetStyle());
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = this;
    io.SetClipboardTextFn = [](void* self, const char* text) {
      static_cast<WidgetPage*>(self)->drawn_ += text;
    };
    toolkit_.frame([this] { draw(); });  // the page is on screen before any input comes
  }

  // A click on `target`; on an input, `into` points from the left end of its text input.
  void click(Target target, float into = 20) { click_at(point_of(target, into)); }
  // A click on the page button of `button_page`.
  void click(Page button_page) { click_at(buttons_[static_cast<int>(button_page)].GetCenter()); }

  void move_to(Target target) {
    const ImVec2 point = point_of(target, 20);
    queue_.pointer_moved(point.x, point.y);
    run();
  }

  // A click on the input `target`, `into` points from the left end of its text input, and `text`
  // typed.
  void type_into(Target target, const std::string& text, float into = 20) {
    click(target, into);
    type(text);
  }

  void type(const std::string& text) {
    for (char c : text)
      queue_.character(static_cast<unsigned char>(c));
    run();
  }

  void enter() {
    queue_.key(GLFW_KEY_ENTER, true);
    queue_.key(GLFW_KEY_ENTER, false);
    run();
  }

  // What the last frame drew and what the widgets reported so far.
  [[nodiscard]] Outcome outcome() const {
    std::string tooltip;
    for (const char* tip : {"Показать пароль", "Скрыть пароль"}) {
      if (drawn_.find(tip) != std::string::npos)
        tooltip += tip;
    }
    return {page, stars_drawn() > 0, tooltip, login, reports_};
  }

  // The window takes `width` points (the user resized it).
  void resize(float width) {
    ImGui::GetIO().DisplaySize.x = width;
    run();
  }

  Page page = Page::Background;
  std::string login;
  std::string password = "secret";
  bool show_password = false;
  bool busy = false;
  std::string address;

 private:
  void click_at(ImVec2 point) {
    queue_.pointer_moved(point.x, point.y);
    queue_.button(0, true);
    queue_.button(0, false);
    run();
  }

  void run() {
    toolkit_.run(queue_, [this] { draw(); });
  }

  void draw() {
    // The toolkit's log hands the texts drawn to the clipboard function when a window ends: the
    // tooltip's end hands over all that was drawn until then, the tooltip's text among it.
    drawn_.clear();
    ImGui::LogToClipboard();
    begin_window_area("##widgets", 18);
    const std::pair<Page, const char*> buttons[] = {{Page::Printing, "Печать"},
                                                    {Page::Background, "Честный знак и СУЗ"},
                                                    {Page::Diagnostics, "Диагностика"}};
    for (const auto& [button_page, label] : buttons) {
      if (button_page != Page::Printing)
        same_row();
      navigation(page, button_page, label);
      buttons_[static_cast<int>(button_page)] = last_item();
    }
    space(12);
    note("login", auth_input(login, "Логин", AuthIcon::User, nullptr, busy), login);
    login_ = last_item();
    space(12);
    note("password", auth_input(password, "Пароль", AuthIcon::Lock, &show_password, busy),
         password);
    password_ = last_item();
    const std::string before = address;
    labeled_input("Адрес", address);
    address_ = last_item();
    note("address", {.changed = address != before, .submitted = false}, address);
    end_window_area();
  }

  // Keeps what an input reported; the changes of one stretch of typing make one report.
  void note(const std::string& input, AuthInputResult result, const std::string& value) {
    if (result.changed) {
      const std::string changed = input + " changed: ";
      if (!reports_.empty() && reports_.back().starts_with(changed))
        reports_.pop_back();
      reports_.push_back(changed + value);
    }
    if (result.submitted)
      reports_.push_back(input + " submitted: " + value);
  }

  static ImRect last_item() { return {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}; }

  [[nodiscard]] ImVec2 point_of(Target target, float into) const {
    // A login input's text input follows the 14-point margin, the 24-point icon and 8 points.
    const float auth_text_start = 14 + 24 + 8;
    switch (target) {
      case Target::Login:
        return {login_.Min.x + auth_text_start + into, login_.GetCenter().y};
      case Target::Password:
        return {password_.Min.x + auth_text_start + into, password_.GetCenter().y};
      case Target::Address:
        return {address_.Min.x + into, address_.GetCenter().y};
      case Target::Eye:
        // Inside the 28-point eye, which ends just before the field's 14-point right margin.
        return {password_.Max.x - 14 - 14, password_.GetCenter().y};
      case Target::Nowhere:
        return {ImGui::GetIO().DisplaySize.x / 2, ImGui::GetIO().DisplaySize.y - 10};
    }
    return {};
  }

  // The glyphs drawn with the star that a masked field shows for each letter (in the login
  // inputs' 18-point face).
  [[nodiscard]] int stars_drawn() const {
    const ImFontGlyph* star = font_for(18, false)->FindGlyph('*');
    int stars = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
        if (vertex.uv.x == star->U0 && vertex.uv.y == star->V0)
          ++stars;
      }
    }
    return stars;
  }

  testing::HeadlessToolkit toolkit_;
  InputQueue queue_;
  ImRect buttons_[3];
  ImRect login_;
  ImRect password_;
  ImRect address_;
  std::string drawn_;
  std::vector<std::string> reports_;
};

TEST(Widgets, WhatClicksAndTypingDo) {
  struct Case {
    const char* name;
    std::function<void(WidgetPage&)> act;  // the page starts on "Честный знак и СУЗ"
    Outcome outcome;
  };
  const bool masked = true;
  const bool shown = false;
  const std::vector<Case> cases = {
      {"the eye clicked once shows the password",
       [](WidgetPage& p) { p.click(Target::Eye); },
       {Page::Background, shown, "Скрыть пароль", "", {}}},
      {"the eye clicked twice masks it again",
       [](WidgetPage& p) {
         p.click(Target::Eye);
         p.click(Target::Eye);
       },
       {Page::Background, masked, "Показать пароль", "", {}}},
      {"the eye while a login runs",
       [](WidgetPage& p) {
         p.busy = true;
         p.click(Target::Eye);
       },
       {Page::Background, shown, "Скрыть пароль", "", {}}},
      {"typing into the login input",
       [](WidgetPage& p) { p.type_into(Target::Login, "seller"); },
       {Page::Background, masked, "", "seller", {"login changed: seller"}}},
      {"Enter in the login input",
       [](WidgetPage& p) {
         p.type_into(Target::Login, "seller");
         p.enter();
       },
       {Page::Background,
        masked,
        "",
        "seller",
        {"login changed: seller", "login submitted: seller"}}},
      {"the login input left with a click elsewhere",
       [](WidgetPage& p) {
         p.type_into(Target::Login, "seller");
         p.click(Target::Nowhere);
       },
       {Page::Background, masked, "", "seller", {"login changed: seller"}}},
      {"Enter with no input focused",
       [](WidgetPage& p) { p.enter(); },
       {Page::Background, masked, "", "", {}}},
      {"a busy login input typed into",
       [](WidgetPage& p) {
         p.busy = true;
         p.type_into(Target::Login, "seller");
         p.enter();
       },
       {Page::Background, masked, "", "", {}}},
      {"a login input that went busy while focused",
       [](WidgetPage& p) {
         p.type_into(Target::Login, "sel");
         p.move_to(Target::Nowhere);
         p.busy = true;
         p.type("ler");
         p.enter();
       },
       {Page::Background, masked, "", "sel", {"login changed: sel"}}},
      // 190 points leave the text inputs less than 100 points, and a 100-point one still ends
      // inside what the window shows.
      {"the window narrowed: the login input is still 100 points wide",
       [](WidgetPage& p) {
         p.resize(190);
         p.type_into(Target::Login, "x", 95);
       },
       {Page::Background, masked, "", "x", {"login changed: x"}}},
      {"the window narrowed: the password input is still 100 points wide",
       [](WidgetPage& p) {
         p.resize(190);
         p.type_into(Target::Password, "x", 95);
       },
       {Page::Background, masked, "", "", {"password changed: secretx"}}},
      {"a wide window: the labeled input reaches 500 points",
       [](WidgetPage& p) {
         p.resize(900);
         p.type_into(Target::Address, "x", 500);
       },
       {Page::Background, masked, "", "", {"address changed: x"}}},
      {"a wide window: the labeled input stops at 510 points",
       [](WidgetPage& p) {
         p.resize(900);
         p.type_into(Target::Address, "x", 520);
       },
       {Page::Background, masked, "", "", {}}},
      {"the selected page's own button",
       [](WidgetPage& p) { p.click(Page::Background); },
       {Page::Background, masked, "", "", {}}},
      {"another page's button",
       [](WidgetPage& p) { p.click(Page::Diagnostics); },
       {Page::Diagnostics, masked, "", "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WidgetPage page;
    c.act(page);
    EXPECT_EQ(page.outcome(), c.outcome);
  }
}

}  // namespace
}  // namespace plomix::tray
