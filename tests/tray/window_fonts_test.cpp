// Every text the windows draw has a loaded face of its own size and weight: each page in each of
// its states, and the prompt, drawn by the toolkit into a context of their own (no display is
// needed to lay text out).

#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "support/headless_toolkit.hpp"
#include "support/tray_fixture.hpp"
#include "tray/fonts.hpp"
#include "tray/page_fixtures.hpp"
#include "tray/prompt.hpp"

namespace plomix::tray {
namespace {

using testing::HeadlessToolkit;
using testing::RecordingContext;
using testing::TrayFixture;

// Joins the faces that were asked for but never loaded into one text, giving each one's size and
// weight. An empty string means none were missing, and a failure lists them.
std::string describe(const std::vector<FontFace>& faces) {
  std::string text;
  for (const FontFace& face : faces)
    text += std::to_string(static_cast<int>(face.size)) + (face.bold ? " bold; " : " regular; ");
  return text;
}

// The main window's size.
const ImVec2 WINDOW_SIZE(760, 680);

// Two frames of `contents`: the first only measures what a window holds.
void draw_twice(HeadlessToolkit& toolkit, const std::function<void()>& contents) {
  // Both frames draw the same contents, so the second lays out what the first measured.
  toolkit.frame(contents);
  toolkit.frame(contents);
}

// Each case sets a page plus the app fields that make it draw its optional parts, such as error,
// status and loading texts, so faces used only in those states are reached too.
TEST(WindowFonts, EveryPageInEveryStateDrawsOnlyLoadedFaces) {
  struct Case {
    const char* name;
    Page page;
    std::function<void(SettingsApp&)> prepare;
  };
  const std::vector<Case> cases = {
      {"Печать", Page::Printing,
       [](SettingsApp& app) {
         app.printers = LoadState<std::string>::loaded({"plomix-rec-1"});
         app.autostart = true;
         app.autostart_error = "Нет доступа";
         app.port_message = "Порт занят";
       }},
      {"login form", Page::Background,
       [](SettingsApp& app) {
         app.logged_in = false;
         app.auth_message = "Неверный логин или пароль";
       }},
      {"logged in, lists loading", Page::Background,
       [](SettingsApp& app) {
         app.logged_in = true;
         app.loading = true;
       }},
      {"logged in, lists loaded", Page::Background,
       [](SettingsApp& app) {
         app.logged_in = true;
         app.organizations = LoadState<cabinet::AvailableOrganization>::loaded(
             {plomix::testing::loaded_organization(1, "7701234567", "suz")});
         app.certificates = LoadState<certificates::AvailableCertificate>::loaded(
             {plomix::testing::certificate(plomix::testing::kThumbA, "7701234567")});
         app.apply_preferred_choices();
         app.status = "Настройки сохранены";
       }},
      {"logged in, lists failed", Page::Background,
       [](SettingsApp& app) {
         app.logged_in = true;
         app.organizations = LoadState<cabinet::AvailableOrganization>::from(fail("Нет связи"));
         app.certificates = LoadState<certificates::AvailableCertificate>::from(fail("Нет"));
       }},
      {"Диагностика", Page::Diagnostics,
       [](SettingsApp& app) {
         app.report = "Plomix.tray 0.0.5";
         app.printers = LoadState<std::string>::loaded({"plomix-rec-1"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::forget_missing_faces_for_tests();  // each face is recorded once per process
    // A fresh fixture, recording context and toolkit per case keep one case's state out of the
    // next, and the toolkit loads the main window's fonts.
    TrayFixture f;
    RecordingContext ctx;
    HeadlessToolkit fonts(WINDOW_SIZE, load_main_fonts);
    // Without loaded fonts every face would count as missing, so the case stops here with the
    // loader's error.
    ASSERT_TRUE(fonts.loaded) << fonts.loaded.error();
    SettingsApp& app = f.app();
    app.page = c.page;
    c.prepare(app);
    draw_twice(fonts, [&] { app.ui(ctx); });
    // An empty description is the pass condition.
    EXPECT_EQ(describe(missing_faces()), "");
  }
}

TEST(WindowFonts, ThePromptDrawsOnlyLoadedFaces) {
  // The missing-face record outlives single tests, so it is cleared before drawing.
  detail::forget_missing_faces_for_tests();
  // The prompt is checked against the prompt's own font loader, not the main window's.
  HeadlessToolkit fonts(WINDOW_SIZE, load_prompt_fonts);
  ASSERT_TRUE(fonts.loaded) << fonts.loaded.error();
  TrayFixture f;
  const PromptRequest request{f.app().events_tx.clone(), "https://shop.example",
                              "Ошибка доступа к списку сайтов", f.approvals};
  // The result of draw_prompt is discarded; only the faces it asked for matter.
  draw_twice(fonts, [&] { (void)draw_prompt(request); });
  EXPECT_EQ(describe(missing_faces()), "");
}

}  // namespace
}  // namespace plomix::tray
