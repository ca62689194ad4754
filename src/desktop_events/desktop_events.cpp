/*
 * Runs the event stream one connection at a time: each opens the cabinet session, builds the
 * streaming request, feeds every body chunk through EventBlocks into dispatch and, after each
 * chunk, asks whether someone is still logged in. run_with_timing repeats connect_once until
 * cancelled, recording each abnormal end and pausing before the next connection; run is the same
 * loop with the default timing. The EventBlocks buffer belongs to one connection, so a block left
 * unfinished when a connection ends is discarded.
 */
#include "desktop_events/desktop_events.hpp"

#include <utility>

#include "auth/auth_manager.hpp"
#include "cabinet/cabinet_session.hpp"
#include "desktop_events/event_blocks.hpp"
#include "diagnostics/diagnostics.hpp"
#include "gateway/service.hpp"
#include "server_http/server_http.hpp"

namespace plomix::desktop_events {
namespace {

// Texts recorded for an idle time-out, for any other read error and for a block over
// MAX_BLOCK_BYTES; the transport's own error text is replaced.
constexpr std::string_view kSilent = "Нет событий Plomix: соединение будет восстановлено";
constexpr std::string_view kBroken = "Соединение событий Plomix прервано";
constexpr std::string_view kTooLarge = "Слишком большое событие Plomix";

// The request, named and authorised for this computer's gateway while remote printing is on.
runtime::Task<Result<server_http::PreparedRequest>> events_request(
    runtime::Handle rt, const cabinet::CabinetSession& session, RemotePrintConfig remote_print,
    std::chrono::milliseconds idle_limit) {
  auto request = session.get(PATH);
  if (!request)
    co_return request.failure();
  if (remote_print.enabled) {
    // Credentials are asked for on every connection; their failure ends this connection before
    // anything is sent, and run_with_timing records it.
    auto checking = gateway::credentials(std::move(rt), session, std::move(remote_print));
    auto credentials = co_await std::move(checking);
    if (!credentials)
      co_return credentials.failure();
    request->query("gatewayId", credentials->gateway_id)
        .header(gateway::TOKEN_HEADER, credentials->secret);
  }
  // The client's total time-out then bounds only the wait for the answer's headers.
  request->streaming(idle_limit);
  co_return std::move(*request);
}

}  // namespace

runtime::Task<Status> connect_once(runtime::Handle rt, RemotePrintConfig remote_print,
                                   std::chrono::milliseconds idle_limit, auth::AuthManager& auth,
                                   runtime::Notify& print_wakeup,
                                   runtime::Notify& signature_wakeup) {
  // A failure to open the session ends the connection with that failure, which the loop records
  // before its pause.
  auto opening = auth.cabinet();
  auto session = co_await std::move(opening);
  if (!session)
    co_return session.failure();
  auto preparing = events_request(std::move(rt), *session, std::move(remote_print), idle_limit);
  auto request = co_await std::move(preparing);
  if (!request)
    co_return request.failure();
  auto sending = server_http::send(std::move(*request));
  auto response = co_await std::move(sending);
  if (!response)
    co_return response.failure();

  EventBlocks blocks;
  for (;;) {
    // Each read waits at most the idle limit, counted from the end of the previous chunk's
    // handling (from the answer's arrival for the first).
    auto reading = response->read_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      // Idle means no chunk arrived within idle_limit.
      const bool silent = chunk.error().kind == platform::http::ErrorKind::Idle;
      co_return fail(std::string(silent ? kSilent : kBroken));
    }
    // An empty chunk value marks the end of the body: a normal end, not recorded, though the loop
    // still reconnects after its pause.
    if (!*chunk)
      co_return Status();  // the body ended
    // Each block completed by this chunk is dispatched synchronously, before the next read starts.
    const bool within_limit = blocks.feed(
        **chunk, [&](std::string_view block) { dispatch(block, print_wakeup, signature_wakeup); });
    if (!within_limit)
      co_return fail(std::string(kTooLarge));
    // A logout ends the stream at the next chunk.
    auto checking = auth.status();
    auto logged_in = co_await std::move(checking);
    if (!logged_in)
      co_return logged_in.failure();
    // False means logged out: the connection ends without a record.
    if (!*logged_in)
      co_return Status();
  }
}

runtime::Task<void> run_with_timing(StreamTiming timing, runtime::Handle rt,
                                    RemotePrintConfig remote_print, bool documents_enabled,
                                    std::shared_ptr<auth::AuthManager> auth,
                                    std::shared_ptr<runtime::Notify> print_wakeup,
                                    std::shared_ptr<runtime::Notify> signature_wakeup) {
  // The settings are copies taken at start, so this task never sees later changes to them.
  if (!remote_print.enabled && !documents_enabled)
    co_return;
  for (;;) {
    // rt is copied, not moved, because every pass of the loop needs it again.
    auto connecting =
        connect_once(rt, remote_print, timing.idle_limit, *auth, *print_wakeup, *signature_wakeup);
    Status ended = co_await std::move(connecting);
    if (!ended)
      diagnostics::record(SOURCE, ended.error());
    // The pause follows every end, normal or not, so a stream the service closes cleanly is
    // reopened after reconnect_pause (5 s by default).
    co_await runtime::sleep_for(timing.reconnect_pause);
  }
}

runtime::Task<void> run(runtime::Handle rt, RemotePrintConfig remote_print, bool documents_enabled,
                        std::shared_ptr<auth::AuthManager> auth,
                        std::shared_ptr<runtime::Notify> print_wakeup,
                        std::shared_ptr<runtime::Notify> signature_wakeup) {
  return run_with_timing(StreamTiming{}, std::move(rt), std::move(remote_print), documents_enabled,
                         std::move(auth), std::move(print_wakeup), std::move(signature_wakeup));
}

}  // namespace plomix::desktop_events
