// The window loop: GLFW windows with OpenGL 3, each drawn by a Dear ImGui context of its own, the
// tray icon, and SettingsApp's logic at least every 250 ms without a busy loop.

#include <GLFW/glfw3.h>
#include <stb_image.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "assets/images.hpp"
#include "auth/auth_manager.hpp"
#include "diagnostics/diagnostics.hpp"
#include "domains/domain_approvals.hpp"
#include "platform/process.hpp"
#include "platform/tray_icon.hpp"
#include "platform/x11_window.hpp"
#include "token_activity/token_activity.hpp"
#include "tray/gui_window.hpp"
#include "tray/native_window.hpp"
#include "tray/prompt.hpp"
#include "tray/settings_app.hpp"
#include "tray/settings_save.hpp"
#include "tray/tray.hpp"
#include "util/utf.hpp"

namespace plomix::tray {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAIN_WIDTH = 760;
constexpr int MAIN_HEIGHT = 680;
// A button acts in the frame after the one that saw its press: after input, draw this many
// frames at once instead of waiting for the next tick.
constexpr int FRAMES_AFTER_INPUT = 3;
// How long the window manager has to map the prompt before it is asked again.
constexpr std::chrono::seconds REMAP_AFTER{1};
constexpr std::string_view MAIN_GONE =
    "Окно настроек уничтожено другой программой и создано заново";
constexpr std::string_view PROMPT_GONE =
    "Окно разрешения печати уничтожено другой программой и создано заново";

Texture upload_texture(const unsigned char* rgba, int width, int height) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  return {name, width, height};
}

void delete_texture(const Texture& texture) {
  const auto name = static_cast<GLuint>(texture.id);
  if (name != 0)
    glDeleteTextures(1, &name);
}

Result<Texture> decode_login_logo() {
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(assets::LOGIN_LOGO_JPEG, sizeof assets::LOGIN_LOGO_JPEG,
                                          &width, &height, &channels, 4);
  if (pixels == nullptr) {
    return fail(std::string("Не удалось прочитать логотип: ") +
                (stbi_failure_reason() != nullptr ? stbi_failure_reason() : "неизвестная ошибка"));
  }
  Texture texture = upload_texture(pixels, width, height);
  stbi_image_free(pixels);
  return texture;
}

// The prompt window, with what the latest painted main frame asked it to show.
struct Prompt {
  std::unique_ptr<GuiWindow> gui;
  std::optional<PromptRequest> request;  // none while it is not asked for
  // Answered or closed: it goes at the next painted frame of the main window unless that frame
  // asks for a prompt again (the next waiting site is then shown in the same window).
  bool closing = false;
  // Shown then, and not seen mapped since: the window manager maps it in its own time, while the
  // loop goes on drawing.
  std::optional<Clock::time_point> mapping_since;
};

// The toolkit as SettingsApp's logic and ui see it, for one frame at a time.
class GlfwContext final : public WindowContext {
 public:
  explicit GlfwContext(GuiWindow& main) : main_(&main) {}

  // The main window was made anew.
  void retarget(GuiWindow& main) { main_ = &main; }

  void show() override {
    if (main_->visible())
      return;
    main_->show();
    paint_ = true;
  }
  void focus() override {
    if (glfwGetWindowAttrib(main_->window(), GLFW_FOCUSED) == 0)
      glfwFocusWindow(main_->window());
  }
  void close() override { glfwSetWindowShouldClose(main_->window(), GLFW_TRUE); }
  [[nodiscard]] bool close_requested() const override {
    return glfwWindowShouldClose(main_->window()) != 0;
  }
  void cancel_close_and_hide() override {
    glfwSetWindowShouldClose(main_->window(), GLFW_FALSE);
    glfwHideWindow(main_->window());
  }
  void paint_while_hidden() override { paint_ = true; }
  void repaint_after(std::chrono::milliseconds delay) override {
    const Clock::time_point at = Clock::now() + delay;
    deadline_ = deadline_ ? std::min(*deadline_, at) : at;
  }
  void copy_to_clipboard(std::string_view text) override {
    glfwSetClipboardString(main_->window(), std::string(text).c_str());
  }
  void request_prompt(PromptRequest request) override { prompt_ = std::move(request); }
  bool row_click(const Row& row, bool clicked) override { return main_->row_click(row, clicked); }

  // What this frame asked for; each read clears it.
  bool take_paint() { return std::exchange(paint_, false); }
  std::optional<PromptRequest> take_prompt() { return std::exchange(prompt_, std::nullopt); }
  std::optional<Clock::time_point> take_deadline() {
    return std::exchange(deadline_, std::nullopt);
  }

 private:
  GuiWindow* main_;
  bool paint_ = false;
  std::optional<PromptRequest> prompt_;
  std::optional<Clock::time_point> deadline_;
};

class WindowLoop {
 public:
  WindowLoop(std::unique_ptr<GuiWindow> main, std::atomic<bool>& input_seen)
      : main_(std::move(main)), input_seen_(input_seen), ctx_(*main_) {}

  ~WindowLoop() {
    prompt_.gui.reset();
    if (app_ && main_) {
      main_->make_current();
      delete_texture(app_->logo);
      delete_texture(app_->login_logo);
    }
    // The app goes first (its tray icon, channel and local server), then the windows.
    app_.reset();
  }

  WindowLoop(const WindowLoop&) = delete;
  WindowLoop& operator=(const WindowLoop&) = delete;

  // Set from a runtime thread when the process is asked to stop.
  [[nodiscard]] std::shared_ptr<std::atomic<bool>> stop_flag() const { return stop_requested_; }
  GlfwContext& context() { return ctx_; }
  void set_app(std::unique_ptr<SettingsApp> app) { app_ = std::move(app); }
  SettingsApp& app() { return *app_; }

  // Runs until the loop ends; the error when a window that is gone cannot be made again.
  [[nodiscard]] Status run() {
    std::optional<Clock::time_point> deadline = ctx_.take_deadline();
    int quick_frames = 0;
    for (;;) {
      wait(deadline, quick_frames > 0);
      if (input_seen_.exchange(false))
        quick_frames = FRAMES_AFTER_INPUT;
      else if (quick_frames > 0)
        --quick_frames;

      if (*stop_requested_ && !app_->quitting) {
        // A stop signal ends the loop as "Выход" does.
        app_->quitting = true;
        ctx_.close();
      }
      Result<bool> going = frame();
      if (!going)
        return going.failure();
      if (!*going)
        return {};
      deadline = ctx_.take_deadline();
    }
  }

 private:
  void wait(std::optional<Clock::time_point> deadline, bool quick) {
    if (quick) {
      glfwPollEvents();
      return;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = deadline.value_or(now + LOGIC_INTERVAL);
    if (until <= now) {
      glfwPollEvents();
      return;
    }
    glfwWaitEventsTimeout(std::chrono::duration<double>(until - now).count());
  }

  // One frame; false when the loop ends.
  Result<bool> frame() {
    if (Status kept = keep_windows(); !kept)
      return kept.failure();
    main_->make_current();
    app_->logic(ctx_);
    if (ctx_.close_requested())
      return false;  // "Выход": the close was not cancelled

    // The prompt came over the settings window or went: what it covered is seen anew.
    if (const bool up = prompt_.gui && prompt_.gui->visible(); up != prompt_up_) {
      prompt_up_ = up;
      main_->overlapped();
    }
    const bool paint = ctx_.take_paint() || main_->visible();
    if (paint) {
      main_->begin_frame();
      app_->ui(ctx_);
      main_->end_frame(main_->visible());
      update_prompt(ctx_.take_prompt());
    }
    paint_prompt();
    return true;
  }

  // Desktop tools can destroy another client's window. Before anything draws, each frame asks the
  // server whether both windows still exist, makes one that is gone again (hidden, as after a
  // close: the main window shows at its next opening, the prompt at the next painted frame that
  // asks for it) and records the protocol errors kept meanwhile; none of them ends the program.
  Status keep_windows() {
    const bool main_gone = !main_->exists();
    const bool prompt_gone = prompt_.gui && !prompt_.gui->exists();
    for (const std::string& line :
         platform::x11::take_protocol_errors(native(main_->window()).display))
      diagnostics::record(SETTINGS_SOURCE, line);
    if (prompt_gone) {
      diagnostics::record(SETTINGS_SOURCE, PROMPT_GONE);
      prompt_.gui->mark_gone();
      prompt_ = {};
    }
    if (main_gone) {
      diagnostics::record(SETTINGS_SOURCE, MAIN_GONE);
      if (Status made = remake_main(); !made)
        return made;
    }
    if (prompt_gone)
      prepare_prompt();
    return {};
  }

  Status remake_main() {
    main_->mark_gone();
    main_.reset();
    auto made =
        GuiWindow::create(MAIN_WIDTH, MAIN_HEIGHT, std::string(APP_NAME), false, &input_seen_);
    if (!made)
      return made.failure();
    main_ = std::move(made).value();
    ctx_.retarget(*main_);
    main_->make_current();
    // The pictures went with the old window's GL context.
    app_->logo = upload_texture(assets::APP_ICON_RGBA, ICON_SIZE, ICON_SIZE);
    auto login_logo = decode_login_logo();
    if (!login_logo)
      return login_logo.failure();
    app_->login_logo = *login_logo;
    return {};
  }

  // Shows the prompt while the painted main frame asks for it and hides it at the first that
  // does not. The window itself is made once, ahead of time: creating a GL window and its fonts
  // takes longer than the quarter of a second a waiting site may wait for its prompt.
  void update_prompt(std::optional<PromptRequest> request) {
    if (!request) {
      hide_prompt();
      return;
    }
    if (!prompt_.gui) {
      auto created = GuiWindow::create(PROMPT_WIDTH, PROMPT_HEIGHT, std::string(PROMPT_TITLE), true,
                                       &input_seen_);
      if (!created)
        return;  // tried again at the next painted frame
      prompt_.gui = std::move(created).value();
    }
    // Shown once per showing (each show waits for the window a while): a window that the window
    // manager has not mapped yet is shown again only once it has had a second for it (the
    // request is lost when another window manager takes over meanwhile).
    const bool on_screen = prompt_.gui->visible();
    if (on_screen ||
        (prompt_.mapping_since && Clock::now() >= *prompt_.mapping_since + REMAP_AFTER))
      prompt_.mapping_since.reset();
    const bool shown = on_screen || prompt_.mapping_since.has_value();
    // The window comes up, or the next origin follows in the window on screen (the one before was
    // answered or gave up): only what is given from now on answers this origin. A close still
    // queued was the user's answer to the origin shown, and is taken in its turn.
    const bool fresh = !shown || !prompt_.request || prompt_.request->origin != request->origin;
    prompt_.request = std::move(request);
    prompt_.closing = false;
    if (!fresh)
      return;
    prompt_.gui->content_changed();
    if (!shown) {
      prompt_.gui->show();
      prompt_.mapping_since = Clock::now();
    }
  }

  void hide_prompt() {
    const bool asked = prompt_.request.has_value();
    prompt_.request.reset();
    prompt_.closing = false;
    prompt_.mapping_since.reset();
    if (!prompt_.gui)
      return;
    if (prompt_.gui->visible())
      glfwHideWindow(prompt_.gui->window());
    // The keyboard goes back to the settings window, not to whatever the window manager picks.
    if (asked && main_->visible())
      glfwFocusWindow(main_->window());
  }

  void paint_prompt() {
    if (!prompt_.request || prompt_.closing)
      return;
    GuiWindow& gui = *prompt_.gui;
    PromptAnswer answer = PromptAnswer::None;
    if (gui.take_close()) {
      answer = PromptAnswer::Closed;  // nothing is drawn
    } else {
      gui.begin_frame();
      answer = draw_prompt(*prompt_.request);
      gui.end_frame(true);
    }
    main_->make_current();
    const PromptOutcome outcome = answer_prompt(*prompt_.request, answer);
    if (outcome.close_prompt) {
      prompt_.closing = true;
      prompt_.mapping_since.reset();
      glfwHideWindow(gui.window());
    }
    if (outcome.paint_main) {
      ctx_.paint_while_hidden();
      glfwPostEmptyEvent();
    }
  }

 public:
  // Makes the prompt's window, hidden, with its fonts and GL objects ready.
  void prepare_prompt() {
    auto created = GuiWindow::create(PROMPT_WIDTH, PROMPT_HEIGHT, std::string(PROMPT_TITLE), true,
                                     &input_seen_);
    if (!created)
      return;  // made when first asked for
    prompt_.gui = std::move(created).value();
    main_->make_current();
  }

 private:
  std::unique_ptr<GuiWindow> main_;
  std::atomic<bool>& input_seen_;
  GlfwContext ctx_;
  std::unique_ptr<SettingsApp> app_;
  Prompt prompt_;
  bool prompt_up_ = false;  // the prompt was on screen at the last look
  std::shared_ptr<std::atomic<bool>> stop_requested_ = std::make_shared<std::atomic<bool>>(false);
};

// Initialises GLFW for the life of the loop and terminates it last.
class GlfwSession {
 public:
  GlfwSession() = default;
  ~GlfwSession() {
    if (ok_)
      glfwTerminate();
  }
  GlfwSession(const GlfwSession&) = delete;
  GlfwSession& operator=(const GlfwSession&) = delete;

  Status init() {
    if (glfwInit() != GLFW_TRUE)
      return fail("Не удалось открыть окно настроек: " + last_glfw_error());
    ok_ = true;
    return {};
  }

 private:
  bool ok_ = false;
};

runtime::Task<void> forward_stop_signal(std::shared_ptr<std::atomic<bool>> stop,
                                        RepaintHandle repaint) {
  co_await platform::wait_for_stop_signal();
  *stop = true;
  repaint.request();
}

}  // namespace

Status run(std::shared_ptr<auth::AuthManager> auth, runtime::WatchSender<Config> config_tx,
           std::shared_ptr<domains::DomainApprovals> approvals, runtime::Handle runtime,
           std::unique_ptr<local_server::LocalServer> server) {
  GlfwSession glfw;
  if (Status started = glfw.init(); !started)
    return started;
  record_input_times();
  platform::x11::end_process_when_display_lost(
      "Error: " + util::debug_quote("Соединение с дисплеем X11 потеряно") + "\n");
  // GLFW sets a handler of its own only around some of its calls and then puts back the one it
  // found, so this one stays in force.
  platform::x11::keep_protocol_errors();

  RepaintHandle repaint;
  repaint.connect([] { glfwPostEmptyEvent(); });
  // Whatever ends the loop, no job may wake GLFW once it is gone.
  struct Disconnect {
    RepaintHandle& handle;
    ~Disconnect() { handle.disconnect(); }
  } disconnect{repaint};

  std::atomic<bool> input_seen = false;
  auto main = GuiWindow::create(MAIN_WIDTH, MAIN_HEIGHT, std::string(APP_NAME), false, &input_seen);
  if (!main)
    return main.failure();
  // The main window's GL context stays current outside the prompt's frames.
  WindowLoop loop(std::move(main).value(), input_seen);

  // The app creator, in its order: the menu and the icon, the channel and the configuration's
  // copy (in SettingsApp), the two textures, the look (set with each window), the app itself.
  platform::TrayIconOptions icon_options{
      .id = std::string(APP_NAME),
      .title = std::string(APP_NAME),
      .tooltip = std::string(APP_NAME) + " v" + std::string(APP_VERSION),
      .rgba = std::span<const std::uint8_t>(assets::APP_ICON_RGBA),
      .width = ICON_SIZE,
      .height = ICON_SIZE,
      .menu_items = {std::string(OPEN_ITEM_TEXT), std::string(EXIT_ITEM_TEXT)},
  };
  auto icon = platform::create_tray_icon(std::move(icon_options), [repaint] { repaint.request(); });
  if (!icon)
    return icon.failure();

  Texture logo = upload_texture(assets::APP_ICON_RGBA, ICON_SIZE, ICON_SIZE);
  auto login_logo = decode_login_logo();
  if (!login_logo) {
    delete_texture(logo);
    return login_logo.failure();
  }

  SettingsApp::Parts parts{
      .runtime = runtime,
      .auth = auth,
      .config_tx = std::move(config_tx),
      .approvals = std::move(approvals),
      .server = std::move(server),
      .notification_icon = std::move(icon).value(),
      .jobs = runtime_jobs(runtime, auth, repaint),
      .success_revision = token_activity::success_revision,
      .logo = logo,
      .login_logo = *login_logo,
  };
  loop.set_app(std::make_unique<SettingsApp>(std::move(parts)));

  runtime::TaskHandle stop_watch = runtime.spawn(forward_stop_signal(loop.stop_flag(), repaint));
  loop.prepare_prompt();
  loop.app().start(loop.context());
  return loop.run();
}

}  // namespace plomix::tray
