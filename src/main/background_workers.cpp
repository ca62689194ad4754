#include "main/background_workers.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace plomix::startup {
namespace {

// The part of the configuration each task depends on. Keys compare field by field, lists element
// by element in order.
using GatewayKey = RemotePrintConfig;

struct EventsKey {
  RemotePrintConfig remote_print;
  bool documents_enabled = false;

  bool operator==(const EventsKey&) const = default;
};

struct TokensKey {
  MarkingConfig marking;
  std::vector<MarkingOrganization> tracked;

  bool operator==(const TokensKey&) const = default;
};

struct DocumentsKey {
  DocumentConfig documents;
  std::vector<MarkingOrganization> organizations;

  bool operator==(const DocumentsKey&) const = default;
};

// One background task: its handle while it is meant to run, and the key it was started for.
template <class Key>
struct Slot {
  runtime::TaskHandle task;
  std::optional<Key> key;  // empty until the first pass

  [[nodiscard]] bool unchanged(const Key& fresh) const { return key && *key == fresh; }

  // Asks the runtime to cancel the running task, without waiting for it to end.
  void cancel() {
    task.cancel();
    task = runtime::TaskHandle();
  }
};

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// The "disabled" heartbeat for the gateway's previous settings. Its outcome, a failure or running
// out of time included, changes nothing; the supervisor's own cancellation still ends it.
runtime::Task<void> pause_gateway(const WorkerTable& workers, runtime::Handle rt,
                                  std::shared_ptr<auth::AuthManager> auth,
                                  RemotePrintConfig previous) {
  if (!workers.gateway_pause)
    co_return;
  try {
    auto pausing = runtime::timeout(
        GATEWAY_PAUSE_LIMIT, workers.gateway_pause(rt, std::move(auth), std::move(previous)));
    co_await std::move(pausing);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e))
      throw;
  } catch (const std::exception&) {
    // A pause that failed is the same to the supervisor as one that gave up.
  }
}

}  // namespace

std::vector<MarkingOrganization> tracked_organizations(const Config& config) {
  std::vector<MarkingOrganization> tracked;
  for (const auto& organization : config.organizations) {
    if (organization.refresh_crpt || organization.refresh_suz)
      tracked.push_back(organization);
  }
  return tracked;
}

runtime::Task<void> background_workers(runtime::Handle rt, runtime::WatchReceiver<Config> config_rx,
                                       std::shared_ptr<auth::AuthManager> auth,
                                       WorkerTable workers) {
  // Created once: a restarted task gets the same signal as the one it replaces, so a wake-up sent
  // between the two stays pending for the new one.
  auto print_wakeup = std::make_shared<runtime::Notify>();
  auto signature_wakeup = std::make_shared<runtime::Notify>();

  Slot<GatewayKey> gateway;
  Slot<EventsKey> events;
  Slot<TokensKey> tokens;
  Slot<DocumentsKey> documents;

  for (;;) {
    const Config config = *config_rx.borrow_and_update();
    const RemotePrintConfig& remote_print = config.remote_print;

    if (!gateway.unchanged(remote_print)) {
      gateway.cancel();
      std::optional<GatewayKey> previous = std::exchange(gateway.key, std::nullopt);
      // The rest of the pass waits for the pause, so the new gateway task starts only after the
      // service heard that the old settings are off.
      if (previous && previous->enabled) {
        auto pausing = pause_gateway(workers, rt, auth, std::move(*previous));
        co_await std::move(pausing);
      }
      gateway.key = remote_print;
      if (remote_print.enabled && workers.gateway)
        gateway.task = rt.spawn(workers.gateway(rt, remote_print, auth, print_wakeup));
    }

    EventsKey events_key{remote_print, config.documents.enabled};
    if (!events.unchanged(events_key)) {
      events.cancel();
      events.key = events_key;
      if ((remote_print.enabled || config.documents.enabled) && workers.events) {
        events.task = rt.spawn(workers.events(rt, remote_print, config.documents.enabled, auth,
                                              print_wakeup, signature_wakeup));
      }
    }

    TokensKey tokens_key{config.marking, tracked_organizations(config)};
    if (!tokens.unchanged(tokens_key)) {
      tokens.cancel();
      tokens.key = tokens_key;
      if (!tokens_key.tracked.empty() && workers.tokens)
        tokens.task = rt.spawn(workers.tokens(rt, config.marking, tokens_key.tracked, auth));
    }

    DocumentsKey documents_key{config.documents, config.organizations};
    if (!documents.unchanged(documents_key)) {
      documents.cancel();
      documents.key = documents_key;
      if (config.documents.enabled && workers.documents) {
        documents.task = rt.spawn(
            workers.documents(rt, config.documents, config.organizations, auth, signature_wakeup));
      }
    }

    // Several publications before this wait are seen as the newest one, in one pass.
    auto waiting = config_rx.changed();
    if (!co_await std::move(waiting))
      break;
  }

  // The channel closed: what runs goes on with the settings it was started with.
  gateway.task.detach();
  events.task.detach();
  tokens.task.detach();
  documents.task.detach();
}

runtime::Task<void> background_workers(runtime::Handle rt, runtime::WatchReceiver<Config> config_rx,
                                       std::shared_ptr<auth::AuthManager> auth) {
  return background_workers(std::move(rt), std::move(config_rx), std::move(auth),
                            production_workers());
}

}  // namespace plomix::startup
