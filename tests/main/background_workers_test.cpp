/*
 * Tests for the supervisor that turns each configuration it receives on a watch channel into
 * starts, cancellations and restarts of background tasks. The supervisor reaches the tasks only
 * through a WorkerTable; here StandIns fills that table with loops that append every call to a
 * shared log and keep an Instance per start. The Supervisor class runs background_workers on its
 * own runtime and publishes configurations. Tests publish a change, wait until the log holds the
 * expected number of entries, then compare the log order and the set of tasks still running. A
 * gateway change goes through gateway_pause before the new gateway starts.
 */
#include "main/background_workers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime_support.hpp"

namespace plomix::startup {
namespace {

using namespace std::chrono_literals;
namespace runtime_test = runtime::runtime_test;
using runtime_test::kBound;
using runtime_test::make_runtime;

// One task the supervisor started through the stand-in table.
struct Instance {
  std::string name;  // what was started, as the log shows it
  // The wakeups this start received; the first test checks that every restart gets the same Notify
  // objects.
  std::shared_ptr<runtime::Notify> print_wakeup;
  std::shared_ptr<runtime::Notify> signature_wakeup;
  runtime_test::Flag ended;
  // True only if the loop's sleep ended with a cancellation error.
  std::atomic<bool> cancelled{false};
};

// A stand-in loop: runs until cancelled, or ends at once.
runtime::Task<void> stand_in(std::shared_ptr<Instance> instance, bool ends_by_itself) {
  // Unless told to end at once, the loop sleeps far past any test's length, so only a cancellation
  // ends it; the error is rethrown after recording, so the task still ends with it.
  if (!ends_by_itself) {
    try {
      co_await runtime::sleep_for(24h);
    } catch (const boost::system::system_error& e) {
      instance->cancelled = runtime_test::is_cancellation(e);
      instance->ended.set();
      throw;
    }
  }
  instance->ended.set();
}

std::string describe(const std::vector<MarkingOrganization>& organizations) {
  std::string out;
  for (const auto& o : organizations)
    out += (out.empty() ? "" : "+") + std::to_string(o.id) + o.certificate_thumbprint;
  return out;
}

// The supervisor's view of the world: a table of stand-in loops that log every call the
// supervisor makes, in the order it makes them.
class StandIns {
 public:
  // The document loop ends by itself right after starting when its interval is this value.
  static constexpr std::uint64_t kEndsByItself = 299;

  explicit StandIns(std::chrono::milliseconds pause_length = 100ms) : pause_length_(pause_length) {}

  // Each slot puts the inputs that decide its task into the logged name, so the log shows what
  // each start received. The captured shared_ptr keeps the StandIns alive as long as the table is
  // held.
  WorkerTable table(const std::shared_ptr<StandIns>& self) const {
    WorkerTable t;
    t.gateway = [self](runtime::Handle, RemotePrintConfig settings, WorkerTable::Auth,
                       WorkerTable::Wakeup print) {
      return self->start("gateway:" + settings.name, std::move(print), nullptr);
    };
    t.events = [self](runtime::Handle, RemotePrintConfig remote, bool documents, WorkerTable::Auth,
                      WorkerTable::Wakeup print, WorkerTable::Wakeup signature) {
      // "-" stands for remote printing off and "+docs" for documents on, so "events:-+docs" is the
      // stream kept only for documents.
      return self->start(
          "events:" + (remote.enabled ? remote.name : "-") + (documents ? "+docs" : ""),
          std::move(print), std::move(signature));
    };
    t.tokens = [self](runtime::Handle, MarkingConfig marking,
                      std::vector<MarkingOrganization> tracked, WorkerTable::Auth) {
      return self->start(
          "tokens:" + describe(tracked) + "@" + std::to_string(marking.interval_hours), nullptr,
          nullptr);
    };
    t.documents = [self](runtime::Handle, DocumentConfig documents,
                         std::vector<MarkingOrganization> organizations, WorkerTable::Auth,
                         WorkerTable::Wakeup signature) {
      return self->start(
          "documents:" + describe(organizations) + "@" + std::to_string(documents.interval_seconds),
          nullptr, std::move(signature), documents.interval_seconds == kEndsByItself);
    };
    // Gets the previous settings, so the log names the gateway being paused, such as "pause:A"
    // when the name changes from A to B.
    t.gateway_pause = [self](runtime::Handle, WorkerTable::Auth, RemotePrintConfig previous) {
      return self->pause(previous.name);
    };
    return t;
  }

  // Waits until the log holds `count` entries.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts are cumulative over the whole test, so a step that makes no call passes at once.
    return changed_.wait_for(lock, kBound, [&] { return log_.size() >= count; });
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::shared_ptr<Instance>> instances() const {
    std::lock_guard lock(mutex_);
    return instances_;
  }
  // The names of the tasks that have not ended.
  std::multiset<std::string> running() const {
    std::multiset<std::string> out;
    for (const auto& i : instances())
      if (!i->ended.is_set())
        out.insert(i->name);
    return out;
  }
  // Waits until exactly `expected` are running.
  bool wait_running(const std::multiset<std::string>& expected) const {
    const auto end = std::chrono::steady_clock::now() + kBound;
    // Polls every 5 ms until the running set equals `expected` or kBound passes.
    while (running() != expected) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  void append(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
    // Notified under the lock, so a wait_for that checked the log just before cannot miss the
    // entry.
    changed_.notify_all();
  }

  runtime::Task<void> start(std::string name, WorkerTable::Wakeup print,
                            WorkerTable::Wakeup signature, bool ends_by_itself = false) {
    auto instance = std::make_shared<Instance>();
    instance->name = name;
    instance->print_wakeup = std::move(print);
    instance->signature_wakeup = std::move(signature);
    {
      std::lock_guard lock(mutex_);
      // Stored before the entry is logged, so once wait_for sees an entry its instance is already
      // in instances().
      instances_.push_back(instance);
    }
    append(std::move(name));
    return stand_in(std::move(instance), ends_by_itself);
  }

  runtime::Task<void> pause(std::string name) {
    // Logged when the supervisor asks for the pause, before the pause task runs.
    append("pause:" + name);
    return pause_body(this, std::move(name), pause_length_);
  }
  static runtime::Task<void> pause_body(StandIns* self, std::string name,
                                        std::chrono::milliseconds length) {
    // Logs "pause-done" once the length has passed, or "pause-gave-up" when the sleep is ended
    // with an error, as the limit test shows.
    try {
      co_await runtime::sleep_for(length);
    } catch (const boost::system::system_error&) {
      self->append("pause-gave-up:" + name);
      throw;
    }
    self->append("pause-done:" + name);
  }

  std::chrono::milliseconds pause_length_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<Instance>> instances_;
};

// A supervisor on stand-ins, fed through its own configuration channel.
class Supervisor {
 public:
  explicit Supervisor(Config initial, std::chrono::milliseconds pause_length = 100ms)
      : stand_ins_(std::make_shared<StandIns>(pause_length)) {
    // The channel starts with the initial configuration, which the supervisor handles as its first
    // pass.
    auto [tx, rx] = runtime::watch_channel<Config>(std::move(initial));
    tx_.emplace(std::move(tx));
    task_ = rt_->handle().spawn(
        background_workers(rt_->handle(), std::move(rx), nullptr, stand_ins_->table(stand_ins_)));
  }
  // The runtime is shut down in the destructor body, before any member is destroyed.
  ~Supervisor() { rt_->shutdown(); }

  void publish(const Config& config) { tx_->send(config); }
  // Dropping the only sender closes the channel, which the channel-close test relies on.
  void close_channel() { tx_.reset(); }
  [[nodiscard]] bool supervisor_ended() {
    // Joins the supervisor task, giving up after kBound; the result says whether it ended in time.
    return rt_->handle().block_on(runtime::timeout(kBound, task_.join()));
  }
  StandIns& stand_ins() { return *stand_ins_; }

 private:
  std::shared_ptr<StandIns> stand_ins_;
  std::unique_ptr<runtime::Runtime> rt_ = make_runtime(2);
  std::optional<runtime::WatchSender<Config>> tx_;
  runtime::TaskHandle task_;
};

MarkingOrganization organization(std::uint64_t id, std::string thumbprint = {}) {
  MarkingOrganization o;
  o.id = id;
  o.certificate_thumbprint = std::move(thumbprint);
  return o;
}

Config base_config() {
  Config c;
  // Two organisations without thumbprints; the remote print settings are filled but not enabled,
  // so the first pass starts nothing.
  c.organizations = {organization(1), organization(2)};
  c.remote_print.gateway_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.remote_print.client_id = 7;
  c.remote_print.user_id = 8;
  c.remote_print.organization_id = 1;
  c.remote_print.name = "A";
  c.remote_print.printers = {"Zebra"};
  return c;
}

TEST(BackgroundWorkers, RestartExactlyTheTasksWhosePartOfTheConfigurationChanged) {
  struct Step {
    const char* what;
    std::function<void(Config&)> change;
    std::vector<std::string> calls;      // what the supervisor starts, in order
    std::multiset<std::string> running;  // what runs afterwards
  };
  const std::string docs = "documents:1+2@10";
  // The steps change one shared configuration in turn, each on top of the last. `calls` lists only
  // what that step adds to the log and `running` is the whole set afterwards.
  const Step steps[] = {
      {"first pass, everything off", [](Config&) {}, {}, {}},
      {"published unchanged", [](Config&) {}, {}, {}},
      {"marking section while nothing is tracked",
       [](Config& c) { c.marking.interval_hours = 5; },
       {},
       {}},
      {"remote printing on",
       [](Config& c) { c.remote_print.enabled = true; },
       {"gateway:A", "events:A"},
       {"gateway:A", "events:A"}},
      {"computer name only: pause for the old settings first",
       [](Config& c) { c.remote_print.name = "B"; },
       {"pause:A", "pause-done:A", "gateway:B", "events:B"},
       {"gateway:B", "events:B"}},
      {"changed back",
       [](Config& c) { c.remote_print.name = "A"; },
       {"pause:B", "pause-done:B", "gateway:A", "events:A"},
       {"gateway:A", "events:A"}},
      {"printer list only",
       [](Config& c) { c.remote_print.printers.push_back("Godex"); },
       {"pause:A", "pause-done:A", "gateway:A", "events:A"},
       {"gateway:A", "events:A"}},
      {"document signing on: the stream restarts, the gateway does not",
       [](Config& c) { c.documents.enabled = true; },
       {"events:A+docs", docs},
       {"gateway:A", "events:A+docs", docs}},
      {"auth base and port belong to no task",
       [](Config& c) {
         // Neither auth_base nor local_port is part of any task's key, so this step starts
         // nothing.
         c.auth_base = "https://sb02." + std::string(config::SERVICE_DOMAIN) + "/auth/jwt/";
         c.local_port = 18888;
       },
       {},
       {"gateway:A", "events:A+docs", docs}},
      {"a refresh flag: token scheduler and document loop",
       [](Config& c) { c.organizations[0].refresh_suz = true; },
       {"tokens:1@5", docs},
       {"gateway:A", "events:A+docs", "tokens:1@5", docs}},
      {"thumbprint of an untracked organisation: only the document loop",
       [](Config& c) { c.organizations[1].certificate_thumbprint = "AB"; },
       {"documents:1+2AB@10"},
       {"gateway:A", "events:A+docs", "tokens:1@5", "documents:1+2AB@10"}},
      {"marking section while tracked",
       [](Config& c) { c.marking.interval_hours = 6; },
       {"tokens:1@6"},
       {"gateway:A", "events:A+docs", "tokens:1@6", "documents:1+2AB@10"}},
      {"remote printing off: pause, the stream goes on for the documents",
       [](Config& c) { c.remote_print.enabled = false; },
       {"pause:A", "pause-done:A", "events:-+docs"},
       {"events:-+docs", "tokens:1@6", "documents:1+2AB@10"}},
      {"disabled gateway settings change: no pause, no gateway, the stream restarts",
       [](Config& c) { c.remote_print.name = "C"; },
       {"events:-+docs"},
       {"events:-+docs", "tokens:1@6", "documents:1+2AB@10"}},
      {"everything off",
       [](Config& c) {
         // With documents off and no refresh flag left, every remaining task is cancelled.
         c.documents.enabled = false;
         c.organizations[0].refresh_suz = false;
       },
       {},
       {}},
  };

  Config config = base_config();
  Supervisor supervisor(config);
  StandIns& s = supervisor.stand_ins();
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(config);
    supervisor.publish(config);
    expected.insert(expected.end(), step.calls.begin(), step.calls.end());
    // The total grows by each step's calls, so this waits for exactly the calls that the steps so
    // far should have made.
    ASSERT_TRUE(s.wait_for(expected.size()));
    EXPECT_TRUE(s.wait_running(step.running));
  }
  // A last change that starts something: every call of an earlier pass is in the log before it.
  config.documents.enabled = true;
  supervisor.publish(config);
  expected.push_back("events:-+docs");
  expected.push_back("documents:1+2AB@10");
  ASSERT_TRUE(s.wait_for(expected.size()));
  EXPECT_EQ(s.log(), expected);

  // Every task was cancelled by the supervisor, none ended on its own; restarted tasks got the
  // signals their predecessors had.
  std::set<runtime::Notify*> prints, signatures;
  for (const auto& i : s.instances()) {
    // Only ended instances are checked; those still running have not been cancelled yet.
    if (i->ended.is_set()) {
      EXPECT_TRUE(i->cancelled) << i->name;
    }
    if (i->print_wakeup)
      prints.insert(i->print_wakeup.get());
    if (i->signature_wakeup)
      signatures.insert(i->signature_wakeup.get());
  }
  // One print and one signature Notify across every start: restarts reuse their predecessors'
  // wakeups, and the two are distinct.
  EXPECT_EQ(prints.size(), 1u);
  EXPECT_EQ(signatures.size(), 1u);
  EXPECT_NE(*prints.begin(), *signatures.begin());
}

TEST(BackgroundWorkers, FirstPassStartsWhatTheConfigurationEnables) {
  Config config = base_config();
  config.remote_print.enabled = true;
  config.documents.enabled = true;
  config.organizations[1].refresh_crpt = true;
  Supervisor supervisor(config);
  StandIns& s = supervisor.stand_ins();
  ASSERT_TRUE(s.wait_for(4));
  // The fixed order of the slots; no pause on the first pass.
  EXPECT_EQ(s.log(), (std::vector<std::string>{"gateway:A", "events:A+docs", "tokens:2@8",
                                               "documents:1+2@10"}));
}

TEST(BackgroundWorkers, ATaskThatEndedByItselfWaitsForItsKeyToChange) {
  Config config = base_config();
  config.documents.enabled = true;
  config.documents.interval_seconds = StandIns::kEndsByItself;
  Supervisor supervisor(config);
  StandIns& s = supervisor.stand_ins();
  ASSERT_TRUE(s.wait_for(2));
  // The document loop's interval is kEndsByItself, so it has already ended and only the events
  // stream runs.
  ASSERT_TRUE(s.wait_running({"events:-+docs"}));  // the document loop ended

  config.local_port = 18000;  // publications that leave its key alone start nothing
  supervisor.publish(config);
  config.organizations[0].certificate_thumbprint = "CD";  // the key changed: started again
  supervisor.publish(config);
  // Only the thumbprint change adds an entry, so a third entry means the port change started
  // nothing.
  ASSERT_TRUE(s.wait_for(3));
  EXPECT_EQ(s.log(), (std::vector<std::string>{"events:-+docs", "documents:1+2@299",
                                               "documents:1CD+2@299"}));
}

TEST(BackgroundWorkers, TheGatewayPauseHoldsThePassForAtMostItsLimit) {
  Config config = base_config();
  config.remote_print.enabled = true;
  // The pause sleeps far past any limit, so only the supervisor's limit ends it.
  Supervisor supervisor(config, /*pause_length=*/24h);  // a pause that never answers
  StandIns& s = supervisor.stand_ins();
  ASSERT_TRUE(s.wait_for(2));

  config.remote_print.name = "B";
  config.documents.enabled = true;
  const auto published = std::chrono::steady_clock::now();
  supervisor.publish(config);
  ASSERT_TRUE(s.wait_for(3));
  // While the pause runs, the old gateway is already cancelled and nothing new has started.
  EXPECT_TRUE(s.wait_running({"events:A"}));
  // Exactly three entries while the pause is held: nothing new starts until it ends.
  EXPECT_EQ(s.log().size(), 3u);
  ASSERT_TRUE(s.wait_for(7));
  const auto held = std::chrono::steady_clock::now() - published;
  // The pass was held for at least GATEWAY_PAUSE_LIMIT before the new tasks started.
  EXPECT_GE(held, GATEWAY_PAUSE_LIMIT);
  EXPECT_EQ(s.log(),
            (std::vector<std::string>{"gateway:A", "events:A", "pause:A", "pause-gave-up:A",
                                      "gateway:B", "events:B+docs", "documents:1+2@10"}));
}

TEST(BackgroundWorkers, TasksGoOnWhenTheChannelCloses) {
  Config config = base_config();
  config.remote_print.enabled = true;
  config.organizations[0].refresh_crpt = true;
  Supervisor supervisor(config);
  StandIns& s = supervisor.stand_ins();
  ASSERT_TRUE(s.wait_for(3));

  supervisor.close_channel();
  // Closing the channel ends the supervisor itself.
  ASSERT_TRUE(supervisor.supervisor_ended());
  std::this_thread::sleep_for(100ms);  // a cancellation would have reached the tasks by now
  // All three tasks still run, so ending the supervisor cancels none of them.
  EXPECT_EQ(s.running(), (std::multiset<std::string>{"gateway:A", "events:A", "tokens:1@8"}));
}

}  // namespace
}  // namespace plomix::startup
