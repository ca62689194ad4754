// The page Диагностика in a real window under the test display: what it shows, what its buttons
// start, and the copy of the next report to the X clipboard, read back with xclip.

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "backends/imgui_impl_glfw.h"
#include "backends/imgui_impl_opengl3.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "platform/command_runner.hpp"
#include "support/tray_fixture.hpp"
#include "tray/fonts.hpp"

namespace plomix::tray {
namespace {

using testing::TrayFixture;

std::string& logged() {
  static std::string text;
  return text;
}

// The toolkit's side of the window's logic: the clipboard is the real one of the display.
class GlfwContext final : public WindowContext {
 public:
  explicit GlfwContext(GLFWwindow* window) : window_(window) {}
  void show() override {}
  void focus() override {}
  void close() override {}
  [[nodiscard]] bool close_requested() const override { return false; }
  void cancel_close_and_hide() override {}
  void paint_while_hidden() override {}
  void repaint_after(std::chrono::milliseconds) override {}
  void copy_to_clipboard(std::string_view text) override {
    ++copies;
    glfwSetClipboardString(window_, std::string(text).c_str());
  }
  void request_prompt(PromptRequest) override {}
  bool row_click(const Row& /*row*/, bool clicked) override { return clicked; }

  int copies = 0;

 private:
  GLFWwindow* window_;
};

// A settings window drawn by the toolkit into a GLFW window tall enough that no line of the page
// is clipped. Input is given to the toolkit directly, frame by frame.
class DiagnosticsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "needs the display of scripts/test-env";
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window_ = glfwCreateWindow(760, 1600, "Plomix.tray diagnostics", nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    glfwMakeContextCurrent(window_);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ASSERT_TRUE(load_main_fonts(*ImGui::GetIO().Fonts));
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL3_Init("#version 330");
    ImGui::GetIO().SetClipboardTextFn = [](void*, const char* text) { logged() = text; };
    context_.emplace(window_);
    diagnostics::detail::reset_for_tests();
    fixture_.app().page = Page::Diagnostics;
  }

  void TearDown() override {
    diagnostics::detail::reset_for_tests();
    if (window_ == nullptr)
      return;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window_);
    glfwTerminate();
  }

  // One frame: the window's logic and its drawing, with the pointer at `pointer` and the left
  // button held when `pressed`. Returns the texts drawn, one line per row. Painting the pixels
  // is left out when `paint` is false (it changes nothing the page decides).
  std::string frame(std::optional<ImVec2> pointer = std::nullopt, bool pressed = false,
                    bool paint = true) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer.value_or(ImVec2(-FLT_MAX, -FLT_MAX));
    io.MouseDown[0] = pressed;
    ImGui::NewFrame();
    SettingsApp& app = fixture_.app();
    app.logic(*context_);
    // The toolkit's log hands what the window drew to the clipboard function when the window
    // ends; here that function keeps it (the page's own copy goes to the display's clipboard).
    logged().clear();
    ImGui::LogToClipboard();
    app.ui(*context_);
    ImGui::LogFinish();
    std::string drawn = logged();
    ImGui::Render();
    if (paint) {
      int width = 0;
      int height = 0;
      glfwGetFramebufferSize(window_, &width, &height);
      glViewport(0, 0, width, height);
      glClearColor(1, 1, 1, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window_);
    }
    return drawn;
  }

  // A press and release at `point`: the toolkit's button fires on the release.
  void click(ImVec2 point, bool paint = true) {
    frame(point, true, paint);
    frame(point, false, paint);
  }

  // The jobs the window started since the last look.
  std::vector<std::string> started() { return fixture_.take_job_names(); }

  // Finds a button of the page by clicking along its row until the click has the effect that
  // `hit` recognises; the window is put back on this page after every stray click.
  std::optional<ImVec2> find_by_click(float x_from, float y_from, float y_to, float x_to,
                                      const std::function<bool()>& hit) {
    for (float y = y_from; y <= y_to; y += 4) {
      for (float x = x_from; x <= x_to; x += 16) {
        click({x, y}, false);
        fixture_.app().page = Page::Diagnostics;
        if (hit())
          return ImVec2(x, y);
      }
    }
    return std::nullopt;
  }

  void deliver(std::string report) {
    ASSERT_TRUE(fixture_.app().events_tx.send(
        ResultEvent::Diagnostics{std::vector<std::string>{"plomix-rec-1"}, std::move(report)}));
  }

  // What another program gets when it pastes, while this window answers the display (xclip
  // runs on a thread of its own; its result comes back through the future).
  std::string pasted() {
    std::future<Result<platform::CommandOutput>> reading = std::async(std::launch::async, [] {
      return platform::system_command_runner().run(
          {"/usr/bin/xclip", {"-o", "-selection", "clipboard"}, {}});
    });
    while (reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      glfwWaitEventsTimeout(0.01);
    Result<platform::CommandOutput> read = reading.get();
    if (!read)
      return "xclip failed: " + read.error();
    return read->standard_output;
  }

  GLFWwindow* window_ = nullptr;
  TrayFixture fixture_;
  std::optional<GlfwContext> context_;
};

std::vector<std::string> lines_with(const std::string& drawn, const std::string& part) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < drawn.size()) {
    std::size_t end = drawn.find('\n', start);
    if (end == std::string::npos)
      end = drawn.size();
    std::string line = drawn.substr(start, end - start);
    line.erase(0, line.find_first_not_of(' '));
    if (line.find(part) != std::string::npos)
      found.push_back(line);
    start = end + 1;
  }
  return found;
}

TEST_F(DiagnosticsWindow, ShowsTheReportAndOnlyTheNewestFifteenErrorsNewestFirst) {
  frame();  // a window's first frame only measures it
  std::string drawn = frame();
  EXPECT_NE(drawn.find("Диагностика загружается…"), std::string::npos) << drawn;
  EXPECT_EQ(lines_with(drawn, "Ошибок пока нет").size(), 1U) << drawn;

  for (int i = 1; i <= 100; ++i)
    diagnostics::record("Проверка", "ошибка " + std::to_string(i));
  deliver("Plomix.tray 0.0.5\nПоследние ошибки:");
  drawn = frame();
  EXPECT_EQ(drawn.find("Диагностика загружается…"), std::string::npos) << drawn;
  EXPECT_EQ(lines_with(drawn, "Ошибок пока нет").size(), 0U);
  EXPECT_EQ(lines_with(drawn, "Plomix.tray 0.0.5").size(), 1U) << drawn;

  std::vector<std::string> shown = lines_with(drawn, " Проверка: ошибка ");
  ASSERT_EQ(shown.size(), 15U) << drawn;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const std::string number = std::to_string(100 - i);
    EXPECT_EQ(shown[i].substr(shown[i].size() - number.size() - 1), " " + number) << shown[i];
  }
}

TEST_F(DiagnosticsWindow, CopyTwiceQuicklyCopiesTheNextReportOnce) {
  deliver("отчёт на экране");
  frame();
  started();
  SettingsApp& app = fixture_.app();

  // The buttons' row: "Проверить снова" starts a report; to its right, "Скопировать отчёт"
  // also asks for the copy.
  auto check = find_by_click(60, 150, 420, 60, [&] { return !started().empty(); });
  ASSERT_TRUE(check.has_value());
  EXPECT_FALSE(app.copy_report_requested);
  auto copy = find_by_click(check->x + 16, check->y, check->y, 700,
                            [&] { return app.copy_report_requested; });
  ASSERT_TRUE(copy.has_value());
  started();
  app.copy_report_requested = false;

  click(*copy);
  click(*copy);
  EXPECT_EQ(started(), (std::vector<std::string>{"refresh_diagnostics", "refresh_diagnostics"}));
  EXPECT_TRUE(app.copy_report_requested);
  frame();
  EXPECT_EQ(context_->copies, 0);  // nothing is copied before a report arrives

  deliver("первый отчёт\nстрока 2");
  frame();
  deliver("второй отчёт");
  std::string drawn = frame();
  EXPECT_EQ(context_->copies, 1);
  EXPECT_FALSE(app.copy_report_requested);
  EXPECT_EQ(app.report, "второй отчёт");
  EXPECT_EQ(app.status, "Отчёт для поддержки скопирован");
  EXPECT_EQ(lines_with(drawn, "Отчёт для поддержки скопирован").size(), 1U) << drawn;
  EXPECT_EQ(pasted(), "первый отчёт\nстрока 2");

  // Typing after a click into the report changes nothing and starts nothing.
  click({copy->x, copy->y + 80});
  ImGui::GetIO().AddInputCharacter('x');
  frame();
  ImGui::GetIO().AddInputCharacter('y');
  frame();
  EXPECT_EQ(app.report, "второй отчёт");
  EXPECT_TRUE(started().empty());
}

}  // namespace
}  // namespace plomix::tray
