// The window's input queue against the toolkit itself: events that all arrive before one frame
// (a busy machine) must act as they would have one frame apart.

#include "tray/input_queue.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "support/headless_toolkit.hpp"

namespace plomix::tray {
namespace {

// A toolkit context without a window: a page with two buttons and a text field, drawn frame by
// frame from what the queue hands over.
class Page {
 public:
  Page() {
    toolkit_.frame([this] { draw(); });  // the page is on screen before any input comes
  }

  // One frame with what the queue hands over.
  void step(InputQueue& queue) {
    toolkit_.step(queue, [this] { draw(); });
  }

  // Frames until the queue is empty, and two more for a button's release to act.
  void run(InputQueue& queue) {
    toolkit_.run(queue, [this] { draw(); });
  }

  // Frames as the prompt's loop draws them: a close that is next in the queue is taken instead
  // of a frame; until nothing is left, and two more frames for a button's release to act.
  void run_taking_closes(InputQueue& queue) {
    for (int frames = 0; frames < 100 && !queue.empty(); ++frames) {
      if (queue.take_close())
        acted.emplace_back("close");
      else
        step(queue);
    }
    step(queue);
    step(queue);
  }

  // Frames with no input for a second of the toolkit's clock.
  void idle() {
    for (int i = 0; i < 60; ++i)
      toolkit_.frame([this] { draw(); });
  }

  std::vector<std::string> acted;  // in order: "left", "right", "enter: TEXT", "select all"

 private:
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ImGui::SetCursorPos(ImVec2(10, 10));
    if (ImGui::Button("left", ImVec2(100, 40)))  // 10..110 x 10..50
      acted.emplace_back(ImGui::GetIO().MouseClickedLastCount[0] > 1 ? "left again" : "left");
    ImGui::SetCursorPos(ImVec2(200, 10));
    if (ImGui::Button("right", ImVec2(100, 40)))  // 200..300 x 10..50
      acted.emplace_back("right");
    ImGui::SetCursorPos(ImVec2(10, 100));
    ImGui::SetNextItemWidth(200);  // 10..210 x about 100..120
    if (ImGui::InputText("##field", text_, sizeof text_, ImGuiInputTextFlags_EnterReturnsTrue))
      acted.push_back("enter: " + std::string(text_));
    if (ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(GLFW_KEY_A, false))
      acted.emplace_back("select all");
    ImGui::End();
  }

  testing::HeadlessToolkit toolkit_{ImVec2(400, 300)};
  char text_[32] = {};
};

void click(InputQueue& queue, double x, double y) {
  queue.pointer_moved(x, y);
  queue.button(0, true);
  queue.button(0, false);
}

void tap(InputQueue& queue, int key) {
  queue.key(key, true);
  queue.key(key, false);
}

TEST(InputQueue, EventsQueuedBeforeOneFrameActAsTheyWouldFrameByFrame) {
  struct Case {
    const char* name;
    std::function<void(InputQueue&)> input;  // all of it arrives before the next frame
    std::vector<std::string> acted;
  };
  const std::vector<Case> cases = {
      {"a click, then the pointer moves on",
       [](InputQueue& q) {
         click(q, 50, 30);
         q.pointer_moved(350, 250);
       },
       {"left"}},
      {"two clicks on two buttons",
       [](InputQueue& q) {
         click(q, 250, 30);
         click(q, 50, 30);
         q.pointer_moved(350, 250);
       },
       {"right", "left"}},
      {"the pointer leaves the window after a click",
       [](InputQueue& q) {
         click(q, 250, 30);
         q.pointer_left();
       },
       {"right"}},
      {"a pressed button dragged off is no click",
       [](InputQueue& q) {
         q.pointer_moved(50, 30);
         q.button(0, true);
         q.pointer_moved(350, 250);
         q.button(0, false);
       },
       {}},
      {"a field clicked, text typed and Enter tapped",
       [](InputQueue& q) {
         click(q, 60, 110);
         q.pointer_moved(350, 250);
         for (char c : std::string("seller")) {
           q.key(GLFW_KEY_A + (c - 'a'), true);
           q.character(static_cast<unsigned char>(c));
           q.key(GLFW_KEY_A + (c - 'a'), false);
         }
         tap(q, GLFW_KEY_ENTER);
       },
       {"enter: seller"}},
      {"Ctrl+A tapped",
       [](InputQueue& q) {
         q.key(GLFW_KEY_LEFT_CONTROL, true);
         tap(q, GLFW_KEY_A);
         q.key(GLFW_KEY_LEFT_CONTROL, false);
       },
       {"select all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    InputQueue queue;
    c.input(queue);
    page.run(queue);
    EXPECT_EQ(page.acted, c.acted);
    EXPECT_TRUE(queue.empty());
  }
}

// A key is seen with the modifiers held when it changed, whatever came with it before the next
// frame.
TEST(InputQueue, AKeyActsWithTheModifiersOfItsMoment) {
  struct Case {
    const char* name;
    std::function<void(InputQueue&)> first;  // a frame takes it (if anything)
    std::function<void(InputQueue&)> then;   // all of it arrives before the next frame
    std::vector<std::string> acted;
  };
  const std::vector<Case> cases = {
      {"Ctrl+A with Ctrl released first, as xdotool gives it",
       [](InputQueue& q) { q.key(GLFW_KEY_LEFT_CONTROL, true); },
       [](InputQueue& q) {
         q.key(GLFW_KEY_A, true);
         q.key(GLFW_KEY_LEFT_CONTROL, false);
         q.key(GLFW_KEY_A, false);
       },
       {"select all"}},
      {"A pressed, then Ctrl",
       [](InputQueue&) {},
       [](InputQueue& q) {
         q.key(GLFW_KEY_A, true);
         q.key(GLFW_KEY_LEFT_CONTROL, true);
         q.key(GLFW_KEY_A, false);
         q.key(GLFW_KEY_LEFT_CONTROL, false);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    InputQueue queue;
    c.first(queue);
    page.step(queue);
    c.then(queue);
    page.run(queue);
    EXPECT_EQ(page.acted, c.acted);
    EXPECT_TRUE(queue.empty());
  }
}

// The toolkit counts a press as a double click's second as the window counted it, by when the user
// pressed, not by how far apart the frames that took the presses came.
TEST(InputQueue, APressCountsAsTheWindowCountedIt) {
  struct Case {
    const char* name;
    int second;  // the count the window gave the second press
    bool idle;   // a second of frames between the two presses
    std::vector<std::string> acted;
  };
  const std::vector<Case> cases = {
      {"a double click whose second press came a second of frames later",
       2,
       true,
       {"left", "left again"}},
      {"two single clicks taken in frames right after each other", 1, false, {"left", "left"}},
      {"a triple click's third", 3, false, {"left", "left again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    InputQueue queue;
    click(queue, 50, 30);
    page.run(queue);
    if (c.idle)
      page.idle();
    queue.button(0, true, c.second);
    queue.button(0, false);
    page.run(queue);
    EXPECT_EQ(page.acted, c.acted);
  }
}

// A window that is hidden and shown again (or shows other content) clears its queue: nothing of
// what the showing before was given acts in the next one, whether it was still queued or already
// held by the toolkit.
TEST(InputQueue, ACloseActsInItsPlaceAmongTheOtherEvents) {
  struct Case {
    const char* name;
    std::function<void(InputQueue&)> given;  // all before one frame
    std::vector<std::string> acted;
  };
  const std::vector<Case> cases = {
      {"a click, then a close",
       [](InputQueue& q) {
         click(q, 50, 30);
         q.close();
       },
       {"left", "close"}},
      {"a close, then a click",
       [](InputQueue& q) {
         q.close();
         click(q, 50, 30);
       },
       {"close", "left"}},
      {"a close while the button is held: the click ends after it",
       [](InputQueue& q) {
         q.pointer_moved(50, 30);
         q.button(0, true);
         q.close();
         q.button(0, false);
       },
       {"close", "left"}},
      {"typed text and Enter, then a close",
       [](InputQueue& q) {
         click(q, 50, 110);
         q.character('a');
         tap(q, GLFW_KEY_ENTER);
         q.close();
       },
       {"enter: a", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    InputQueue queue;
    c.given(queue);
    page.run_taking_closes(queue);
    EXPECT_EQ(page.acted, c.acted);
    EXPECT_TRUE(queue.empty());
  }
}

TEST(InputQueue, NothingGivenBeforeAClearActsAfterIt) {
  struct Case {
    const char* name;
    std::function<void(InputQueue&)> before;  // given to the showing before; a frame takes it
    std::function<void(InputQueue&)> after;   // given after the clear
    std::vector<std::string> acted;
  };
  const std::vector<Case> cases = {
      {"a click still queued", [](InputQueue& q) { click(q, 50, 30); }, [](InputQueue&) {}, {}},
      {"a button held, released over it after the clear",
       [](InputQueue& q) {
         q.pointer_moved(50, 30);
         q.button(0, true);
       },
       [](InputQueue& q) {
         q.pointer_moved(50, 30);
         q.button(0, false);
       },
       {}},
      {"a button held, released where the pointer was",
       [](InputQueue& q) {
         q.pointer_moved(50, 30);
         q.button(0, true);
       },
       [](InputQueue& q) { q.button(0, false); },
       {}},
      {"Ctrl held: a later A is no Ctrl+A",
       [](InputQueue& q) { q.key(GLFW_KEY_LEFT_CONTROL, true); },
       [](InputQueue& q) { tap(q, GLFW_KEY_A); },
       {}},
      {"the pointer is outside until it is told: a click there is outside",
       [](InputQueue& q) { q.pointer_moved(50, 30); },
       [](InputQueue& q) {
         q.button(0, true);
         q.button(0, false);
       },
       {}},
      {"a close still queued", [](InputQueue& q) { q.close(); }, [](InputQueue&) {}, {}},
      {"a click given after the clear acts",
       [](InputQueue&) {},
       [](InputQueue& q) { click(q, 250, 30); },
       {"right"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    InputQueue queue;
    c.before(queue);
    page.step(queue);
    queue.clear();
    c.after(queue);
    page.run(queue);
    EXPECT_EQ(page.acted, c.acted);
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
}  // namespace plomix::tray
