#pragma once

// The service's live event stream: one long-lived HTTPS request to "desktop-events" whose events
// wake the background loops at once instead of at their next interval. "print" wakes the gateway
// loop, "signature" the document loop, "reconcile" both. While remote printing is on, the request
// names this computer's print gateway and carries its secret. Problems are recorded under
// "События Plomix"; the stream reconnects 5 s after every end.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/http_client.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace plomix {

namespace auth {
class AuthManager;
}  // namespace auth
namespace json {
class Reader;
}  // namespace json

namespace desktop_events {

inline constexpr std::string_view SOURCE = "События Plomix";
inline constexpr std::string_view PATH = "desktop-events";
inline constexpr std::chrono::milliseconds RECONNECT_PAUSE{5'000};

// One event's payload: a JSON object with the required text member "kind".
struct Event {
  std::string kind;
};
void read_json(json::Reader& reader, Event& out);

// Acts on one complete event block: every line that begins with exactly "data:" is one Event.
// A block that is not valid UTF-8, a line that does not parse and an unknown kind are ignored.
void dispatch(std::string_view block, runtime::Notify& print_wakeup,
              runtime::Notify& signature_wakeup);

// The stream's time limits; tests shorten them.
struct StreamTiming {
  // The longest wait for the next chunk of the body.
  std::chrono::milliseconds idle_limit = platform::http::STREAM_IDLE_LIMIT;
  // The pause after a connection ended, before the next one opens.
  std::chrono::milliseconds reconnect_pause = RECONNECT_PAUSE;
};

// The task: ends at once when neither remote printing nor document signing is on; otherwise
// connects, reads, records how the connection ended and reconnects, until cancelled.
runtime::Task<void> run(runtime::Handle rt, RemotePrintConfig remote_print, bool documents_enabled,
                        std::shared_ptr<auth::AuthManager> auth,
                        std::shared_ptr<runtime::Notify> print_wakeup,
                        std::shared_ptr<runtime::Notify> signature_wakeup);
runtime::Task<void> run_with_timing(StreamTiming timing, runtime::Handle rt,
                                    RemotePrintConfig remote_print, bool documents_enabled,
                                    std::shared_ptr<auth::AuthManager> auth,
                                    std::shared_ptr<runtime::Notify> print_wakeup,
                                    std::shared_ptr<runtime::Notify> signature_wakeup);

// One connection, from opening it to its end: nothing for a normal end (the body ended, or
// nobody is logged in any more), else the text to record.
runtime::Task<Status> connect_once(runtime::Handle rt, RemotePrintConfig remote_print,
                                   std::chrono::milliseconds idle_limit, auth::AuthManager& auth,
                                   runtime::Notify& print_wakeup,
                                   runtime::Notify& signature_wakeup);

}  // namespace desktop_events
}  // namespace plomix
