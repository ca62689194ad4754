#include "platform/x11_window.hpp"

#include <gtest/gtest.h>

// After GoogleTest, whose declarations Xlib's macros (None, Bool) would change.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <chrono>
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

// Showing a window waits for it to become visible, and gives up when it never does: another
// client destroyed it, while an event for another window waits in the queue (the toolkit's own
// show spins for ever on exactly that).
TEST_F(ProtocolErrors, AShowOfAWindowThatIsGoneEndsWithinItsPatience) {
  struct Case {
    const char* what;
    bool destroyed;
    bool shown;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"a window that exists", false, true, 0},
      {"a window another client destroyed", true, false, 1},
  };
  Display* other = XOpenDisplay(desktop_.env().at("DISPLAY")->c_str());
  ASSERT_NE(other, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Window shown =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 40, 40, 0, 0, 0);
    XSelectInput(display_, shown, VisibilityChangeMask | StructureNotifyMask);
    const Window watched =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(display_, watched, PropertyChangeMask);
    XSync(display_, False);
    if (c.destroyed) {
      XDestroyWindow(other, shown);
      XSync(other, False);
    }
    // An event that is not the one awaited, queued before the show.
    XChangeProperty(display_, watched, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("x"), 1);  // NOLINT: Xlib's form
    XSync(display_, False);
    ASSERT_GT(XPending(display_), 0);

    EXPECT_EQ(show_window({display_, shown}, std::chrono::milliseconds(500)), c.shown);
    XSync(display_, False);
    const std::vector<std::string> lines = take_protocol_errors(display_);
    ASSERT_EQ(lines.size(), c.lines);
    if (!lines.empty()) {
      EXPECT_EQ(lines.front().rfind("Ошибка X11: BadWindow (invalid Window parameter) в запросе "
                                    "X_MapWindow",
                                    0),
                0U)
          << lines.front();
    }
    EXPECT_GT(XPending(display_), 0);  // the other window's event is still there for its owner
    if (!c.destroyed)
      XDestroyWindow(display_, shown);
    XDestroyWindow(display_, watched);
    XSync(display_, True);
  }
  XCloseDisplay(other);
}

}  // namespace
}  // namespace plomix::platform::x11
