#include "platform/x11_window.hpp"

#include <gtest/gtest.h>

// After GoogleTest, whose declarations Xlib's macros (None, Bool) would change.
#include <X11/Xlib.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/test_desktop.hpp"

namespace plomix::platform::x11 {
namespace {

// A display of its own; the errors come from asking about a window this client made and destroyed,
// as they do when another client destroys one of ours.
class ProtocolErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(desktop_.env().at("DISPLAY")->c_str());
    ASSERT_NE(display_, nullptr);
    keep_protocol_errors();
    (void)take_protocol_errors(display_);
  }
  void TearDown() override {
    if (display_ != nullptr)
      XCloseDisplay(display_);
  }

  NativeWindow window(bool destroyed) {
    const Window made =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    if (destroyed)
      XDestroyWindow(display_, made);
    XSync(display_, False);
    return {display_, made};
  }

  testing::TestDesktop desktop_{testing::DesktopParts{.tray = false}};
  Display* display_ = nullptr;
};

TEST_F(ProtocolErrors, AreKeptAsLinesInsteadOfEndingTheProcess) {
  struct Case {
    const char* what;
    bool destroyed;
    int questions;
    bool ignored;
    std::size_t lines;
    std::string last;  // the last line's start
  };
  const std::vector<Case> cases = {
      {"a window that exists", false, 3, false, 0, ""},
      {"one error", true, 1, false, 1,
       "Ошибка X11: BadWindow (invalid Window parameter) в запросе X_GetWindowAttributes, ресурс "
       "0x"},
      {"errors of requests while they are ignored", true, 3, true, 0, ""},
      {"more errors than there is room for", true, 20, false, 17,
       "Ещё ошибок X11, не записанных по отдельности: 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NativeWindow asked = window(c.destroyed);
    {
      std::optional<IgnoredErrors> ignored;
      if (c.ignored)
        ignored.emplace(display_);
      for (int i = 0; i < c.questions; ++i)
        EXPECT_EQ(window_exists(asked), !c.destroyed);
    }
    const std::vector<std::string> lines = take_protocol_errors(display_);
    ASSERT_EQ(lines.size(), c.lines);
    if (!lines.empty()) {
      EXPECT_EQ(lines.back().rfind(c.last, 0), 0U) << lines.back();
    }
    if (c.lines == 1) {
      std::array<char, 24> id{};
      std::snprintf(id.data(), id.size(), "0x%lx", asked.window);
      EXPECT_EQ(lines.front(), c.last + std::string(id.data() + 2));
    }
    EXPECT_TRUE(take_protocol_errors(display_).empty());
  }
  // The ignoring ended with its scope.
  EXPECT_FALSE(window_exists(window(true)));
  EXPECT_EQ(take_protocol_errors(display_).size(), 1U);
}

}  // namespace
}  // namespace plomix::platform::x11
