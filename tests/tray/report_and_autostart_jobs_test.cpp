// The window's autostart and report jobs as the program runs them: on the runtime's blocking pool,
// against a temporary XDG_CONFIG_HOME and the test environment's print system, each delivering one
// event that the window then applies.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "auth/auth_manager.hpp"
#include "config/config.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"
#include "tray/jobs.hpp"

namespace plomix::tray {
namespace {

namespace fs = std::filesystem;

// Declaration order matters here: home_ exists before config_home_ reads its path, and jobs_ is
// destroyed before the channel, the runtime and the temporary folder it uses.
class WindowJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The auth manager is built from the default auth base on the test runtime. A failure ends
    // SetUp and prints the error text.
    auto auth = auth::AuthManager::create(Config::defaults().auth_base, runtime_.handle());
    ASSERT_TRUE(auth) << auth.error();
    // The jobs keep the repaint handle. The counter is connected right after, before any test
    // starts a job, so every repaint a job asks for is counted.
    jobs_ = runtime_jobs(runtime_.handle(), *auth, repaint_);
    repaint_.connect([this] { ++repaints_; });
  }
  // Disconnecting makes sure a repaint requested by a pool thread after the test body no longer
  // reaches repaints_.
  void TearDown() override { repaint_.disconnect(); }

  // Each job asks for a repaint right after its send.
  int repaints_after_events(int expected) {
    // Polls for at most 100 × 10 ms = 1 s. The count is returned as it stands, so a timeout shows
    // up as a smaller number in the caller's EXPECT_EQ.
    for (int i = 0; i < 100 && repaints_.load() < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return repaints_.load();
  }

  // The one event a job delivers, waiting up to 10 s for it.
  template <class Event>
  std::optional<Event> next_event() {
    // 1000 polls of 10 ms each give the 10 s wait. The first event received decides the result: an
    // event of another type fails the test and stops the wait instead of being skipped.
    for (int i = 0; i < 1000; ++i) {
      if (std::optional<ResultEvent> event = channel_.second.try_receive()) {
        auto* wanted = std::get_if<Event>(&event->value);
        EXPECT_NE(wanted, nullptr) << "another event came first";
        if (wanted != nullptr)
          return std::move(*wanted);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no event";
    return std::nullopt;
  }

  // The path where the autostart entry is expected, under the temporary config home.
  fs::path entry() const { return home_.path() / "autostart" / "Plomix.tray.desktop"; }

  plomix::testing::TempDir home_;
  plomix::testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", home_.path().c_str()};
  plomix::testing::TestRuntime runtime_;
  RepaintHandle repaint_;
  std::atomic<int> repaints_ = 0;
  std::pair<EventSender, EventReceiver> channel_ = unbounded_channel<ResultEvent>();
  std::unique_ptr<Jobs> jobs_;
};

// Turns an event into a single string: "no event", "on" or "off" for a value, or the error text
// otherwise. One comparison then checks both the outcome and the message.
template <class Event>
std::string state_of(const std::optional<Event>& event) {
  if (!event)
    return "no event";
  return event->enabled ? (*event->enabled ? "on" : "off") : event->enabled.error();
}

TEST_F(WindowJobs, SwitchingAutostartCreatesAndRemovesTheEntry) {
  // Each job gets its own clone of the sender, and every event arrives on the same receiver.
  jobs_->refresh_autostart(channel_.first.clone());
  EXPECT_EQ(state_of(next_event<ResultEvent::AutostartState>()), "off");

  jobs_->set_autostart(channel_.first.clone(), true);
  EXPECT_EQ(state_of(next_event<ResultEvent::AutostartSaved>()), "on");
  ASSERT_TRUE(fs::exists(entry()));
  // /proc/self/exe resolves to the running test binary. The entry must run that path in quotes on
  // its own Exec line.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(plomix::testing::read_file(entry()).find("\nExec=\"" + self + "\"\n"),
            std::string::npos);

  jobs_->refresh_autostart(channel_.first.clone());
  EXPECT_EQ(state_of(next_event<ResultEvent::AutostartState>()), "on");

  jobs_->set_autostart(channel_.first.clone(), false);
  EXPECT_EQ(state_of(next_event<ResultEvent::AutostartSaved>()), "off");
  EXPECT_FALSE(fs::exists(entry()));
  // Four jobs ran, and each asked for exactly one repaint.
  EXPECT_EQ(repaints_after_events(4), 4);
}

TEST_F(WindowJobs, AFailedChangeIsTheResultWithoutARead) {
  // A file where the autostart folder should be: the entry cannot be written.
  plomix::testing::write_file(home_.path() / "autostart", "");
  jobs_->set_autostart(channel_.first.clone(), true);
  // Only the save event arrives. The text joins the window's prefix with the system error for a
  // path component that is not a folder.
  EXPECT_EQ(state_of(next_event<ResultEvent::AutostartSaved>()),
            "Не удалось включить автозапуск Windows: Not a directory (os error 20)");
}

TEST_F(WindowJobs, TheReportJobDeliversThePrintersAndTheReportOfTheStatusItWasGiven) {
  // Without the prepared print system the printer list could be empty or fail, so the test is
  // skipped instead.
  if (std::getenv("PLOMIX_TEST_PRINTERS") == nullptr)
    GTEST_SKIP() << "needs the private CUPS of scripts/test-env";
  jobs_->refresh_diagnostics(channel_.first.clone(),
                             local_server::ServerStatus{std::nullopt, 17999});
  auto event = next_event<ResultEvent::Diagnostics>();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->printers) << event->printers.error();
  EXPECT_FALSE(event->printers->empty());
  EXPECT_NE(event->report.find("\nЛокальный API: 127.0.0.1:17999: доступен\n"), std::string::npos)
      << event->report;
  EXPECT_NE(event->report.find("\nCUPS: RUNNING; lpstat exit=exit code: 0\n"), std::string::npos)
      << event->report;
  EXPECT_EQ(repaints_after_events(1), 1);
}

}  // namespace
}  // namespace plomix::tray
