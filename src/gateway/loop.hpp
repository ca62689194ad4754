#pragma once

// The gateway loop: while remote printing is on, this computer claims the print jobs that other
// devices of the organisation send through the service, one at a time, checks each, prints it and
// reports its outcome. The journal makes sure that no outcome is lost and that nothing is printed
// twice on the program's own: an outcome the program cannot be sure of is reported as needing
// review, never printed again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "gateway/journal.hpp"
#include "gateway/service.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "util/result.hpp"

namespace plomix {

namespace auth {
class AuthManager;
}  // namespace auth

namespace gateway {

// The longest PDF a job may carry, and the length of its Base64 text.
inline constexpr std::size_t MAX_PDF_BYTES = 2'097'152;
inline constexpr std::size_t MAX_PDF_BASE64_CHARS = 2'796'204;
inline constexpr std::uint16_t MAX_COPIES = 100;
// While this many outcomes wait for the service, of any account, nothing new is claimed.
inline constexpr std::size_t MAX_OUTSTANDING = 100;
// The pause between cycles (a wake-up ends it early), between lock attempts and between
// keep-alive passes.
inline constexpr std::chrono::seconds CYCLE_PAUSE{15};
// How long the "disabled" heartbeat of a pause may take.
inline constexpr std::chrono::seconds PAUSE_LIMIT{3};

inline constexpr std::string_view SOURCE = "Удалённая печать";
inline constexpr std::string_view KEEP_ALIVE_SOURCE = "Шлюз печати";

// One claimed job as the service sends it.
struct Claim {
  std::string id;
  std::string printer;
  std::uint16_t copies = 0;
  std::string pdf;  // standard Base64
};
void read_json(json::Reader& reader, Claim& out);

// At most one remote print runs in the process at a time, also across a cancelled gateway task
// whose print is still running and its successor. Prints of the local API do not take it.
extern runtime::Semaphore PRINT_LOCK;

// The owner of a spawned task: dropping it cancels the task.
using AbortTask = runtime::TaskHandle;

// Prints a PDF `copies` times on an installed printer; blocking.
using Printer = std::function<Status(const std::string& printer, std::span<const std::uint8_t> pdf,
                                     std::uint16_t copies)>;

// The printer of the program: printing::print, not raw.
[[nodiscard]] Printer installed_printer();

// The state of one gateway task.
struct GatewayTask {
  runtime::Handle rt;
  RemotePrintConfig settings;
  std::shared_ptr<auth::AuthManager> auth;
  JournalLock lock;
  Journal journal;
  Printer print = installed_printer();
};

// The background task; ends at once when `settings` has remote printing off, or when its journal
// cannot be loaded; otherwise runs until cancelled.
runtime::Task<void> run(runtime::Handle rt, RemotePrintConfig settings,
                        std::shared_ptr<auth::AuthManager> auth,
                        std::shared_ptr<runtime::Notify> print_wakeup);

// One "disabled" heartbeat for `previous`, giving up after 3 s; its outcome is dropped.
runtime::Task<void> pause(runtime::Handle rt, std::shared_ptr<auth::AuthManager> auth,
                          RemotePrintConfig previous);

// Every 15 s a heartbeat (a failure recorded under "Шлюз печати"), then a wake-up of the loop.
runtime::Task<void> keep_alive(runtime::Handle rt, RemotePrintConfig settings,
                               std::shared_ptr<auth::AuthManager> auth,
                               std::shared_ptr<runtime::Notify> print_wakeup);

// One cycle: true when a job was handled, false when there was nothing to claim.
runtime::Task<Result<bool>> reconcile(GatewayTask& task);

// Sends the stored outcomes of the account and gateway of `prefix`, removing each once confirmed.
runtime::Task<Status> resume(GatewayTask& task, const cabinet::CabinetSession& session,
                             const Credentials& gateway, const std::string& prefix);

// The job's checks, then its PDF decoded (the bytes to print).
[[nodiscard]] Result<std::string> print_data(const Claim& claim, const RemotePrintConfig& settings);

// The prefix of this account's and gateway's journal keys: "{client}:{user}:{gateway}:".
[[nodiscard]] std::string entry_prefix(const RemotePrintConfig& settings,
                                       const std::string& gateway_id);

}  // namespace gateway
}  // namespace plomix
