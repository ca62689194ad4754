/*
 * Runs each request from the settings window off the drawing thread and reports back through a
 * result channel. Requests that await network or authentication work become coroutine tasks
 * spawned on the runtime and detached. Certificate listing, autostart and the support report run
 * as closures on the runtime's blocking pool. Every path ends in deliver, which sends one
 * ResultEvent on the sender the caller passed and then asks for a repaint. Requests given a
 * generation number put that same number, unchanged, into their event. RuntimeJobs holds the
 * runtime handle, the shared AuthManager and the repaint handle, and hands copies of them to each
 * task.
 */
#include "tray/jobs.hpp"

#include <string>
#include <utility>
#include <vector>

#include "auth/auth_manager.hpp"
#include "autostart/autostart.hpp"
#include "certificates/certificates.hpp"
#include "gateway/service.hpp"
#include "gateway_ui/resume.hpp"
#include "marking/token_refresh.hpp"
#include "platform/http_client.hpp"
#include "support_report/support_report.hpp"

namespace plomix::tray {
namespace {

// Every job ends here: one event, then a repaint so the window takes it up in its next frame.
void deliver(const EventSender& tx, const RepaintHandle& repaint, ResultEvent event) {
  tx.send(std::move(event));  // a window that is gone drops it
  // The repaint is requested only after the send, so the event is already queued when the repaint
  // is requested.
  repaint.request();
}

// Reports the login state; the generation the caller passed rides along unchanged in the
// AuthStatus event.
runtime::Task<void> check_auth_task(std::shared_ptr<auth::AuthManager> auth, EventSender tx,
                                    RepaintHandle repaint, std::uint64_t generation) {
  Result<bool> state = co_await auth->status();
  deliver(tx, repaint, ResultEvent::AuthStatus{std::move(state), generation});
}

// Unlike the resume task, this one passes the runtime handle on to gateway::register_gateway.
runtime::Task<void> register_gateway_task(runtime::Handle rt,
                                          std::shared_ptr<auth::AuthManager> auth, EventSender tx,
                                          RepaintHandle repaint, RemotePrintConfig section,
                                          std::uint64_t generation) {
  auto registered =
      co_await gateway::register_gateway(std::move(rt), std::move(auth), std::move(section));
  deliver(tx, repaint, ResultEvent::GatewayRegistered{std::move(registered), generation});
}

// A token fetched now, on an HTTPS client of its own built like the scheduler's.
runtime::Task<void> manual_refresh_task(runtime::Handle rt, std::shared_ptr<auth::AuthManager> auth,
                                        EventSender tx, RepaintHandle repaint,
                                        MarkingConfig marking, MarkingOrganization organization,
                                        TokenKind kind) {
  // The id is copied before organization is moved into refresh_tracked, because the event still
  // needs it afterwards.
  const std::uint64_t id = organization.id;
  // A placeholder that both branches below overwrite.
  Result<std::uint64_t> date = fail("");
  // A client that cannot be built becomes the job's failure, with the client's error appended, and
  // no refresh is attempted.
  if (auto client = platform::http::Client::create(marking::refresh_client_options()); !client) {
    date = fail("Не удалось создать HTTP-клиент Plomix: " + client.error());
  } else {
    // The token kind is passed on as a flag that is true only for TokenKind::Suz.
    date = co_await marking::refresh_tracked(std::move(rt), std::move(*client), std::move(marking),
                                             std::move(organization), std::move(auth),
                                             kind == TokenKind::Suz, true);
  }
  // TokenFetched carries no generation; the organization id and token kind are what identify the
  // result.
  deliver(tx, repaint, ResultEvent::TokenFetched{std::move(date), id, kind});
}

// Resuming reports through the same GatewayRegistered event as a fresh registration.
runtime::Task<void> resume_gateway_task(std::shared_ptr<auth::AuthManager> auth, EventSender tx,
                                        RepaintHandle repaint, RemotePrintConfig section,
                                        std::uint64_t generation) {
  auto resumed = co_await gateway_ui::resume(std::move(auth), std::move(section));
  deliver(tx, repaint, ResultEvent::GatewayRegistered{std::move(resumed), generation});
}

runtime::Task<void> organizations_task(std::shared_ptr<auth::AuthManager> auth, EventSender tx,
                                       RepaintHandle repaint, std::uint64_t generation) {
  auto list = co_await auth->organizations();
  deliver(tx, repaint, ResultEvent::Organizations{std::move(list), generation});
}

// The port goes into the event beside the bind result, so it is present in the event whether the
// bind succeeded or failed.
runtime::Task<void> port_task(EventSender tx, RepaintHandle repaint, std::uint16_t port) {
  Result<local_server::Listener> listener = co_await local_server::bind(port);
  deliver(tx, repaint, ResultEvent::PortApplied{std::move(listener), port});
}

runtime::Task<void> login_task(std::shared_ptr<auth::AuthManager> auth, EventSender tx,
                               RepaintHandle repaint, std::string login, std::string password,
                               std::string code) {
  std::optional<auth::LoginError> refused =
      co_await auth->login(std::move(login), std::move(password), std::move(code));
  // No error means logged in. A two-factor demand is a separate outcome rather than a failure. Any
  // other refusal becomes a failure carrying its message.
  Result<LoginOutcome> outcome = LoginOutcome::LoggedIn;
  if (refused && refused->kind == auth::LoginError::Kind::TwoFactorRequired)
    outcome = LoginOutcome::TwoFactorRequired;
  else if (refused)
    outcome = fail(refused->message);
  deliver(tx, repaint, ResultEvent::Login{std::move(outcome)});
}

runtime::Task<void> logout_task(std::shared_ptr<auth::AuthManager> auth, EventSender tx,
                                RepaintHandle repaint) {
  Status outcome = co_await auth->logout();
  deliver(tx, repaint, ResultEvent::Logout{std::move(outcome)});
}

// Holds the shared handles and starts one task or blocking closure per call. Nothing is kept about
// a job after it is started.
class RuntimeJobs final : public Jobs {
 public:
  RuntimeJobs(runtime::Handle runtime, std::shared_ptr<auth::AuthManager> auth,
              RepaintHandle repaint)
      : runtime_(std::move(runtime)), auth_(std::move(auth)), repaint_(std::move(repaint)) {}

  void check_auth(EventSender tx, std::uint64_t generation) override {
    // The task handle is detached at once, so the job runs to its end with no owner.
    runtime_.spawn(check_auth_task(auth_, std::move(tx), repaint_, generation)).detach();
  }

  void organizations(EventSender tx, std::uint64_t generation) override {
    runtime_.spawn(organizations_task(auth_, std::move(tx), repaint_, generation)).detach();
  }

  void certificates(EventSender tx, std::uint64_t generation) override {
    // The closure takes the sender by move and the repaint handle by copy, so it owns both while
    // it runs on the pool.
    runtime_.post_blocking([tx = std::move(tx), repaint = repaint_, generation] {
      deliver(tx, repaint, ResultEvent::Certificates{certificates::list(), generation});
    });
  }

  void refresh_autostart(EventSender tx) override {
    runtime_.post_blocking([tx = std::move(tx), repaint = repaint_] {
      deliver(tx, repaint, ResultEvent::AutostartState{autostart::is_enabled()});
    });
  }

  // A failed change is the result; after a change that succeeded, the state is read anew.
  void set_autostart(EventSender tx, bool enabled) override {
    runtime_.post_blocking([tx = std::move(tx), repaint = repaint_, enabled] {
      Status changed = autostart::set_enabled(enabled);
      // The failure is converted into a Result<bool>, so both outcomes share the AutostartSaved
      // event.
      Result<bool> state = changed ? autostart::is_enabled() : Result<bool>(changed.failure());
      deliver(tx, repaint, ResultEvent::AutostartSaved{std::move(state)});
    });
  }

  void apply_port(EventSender tx, std::uint16_t port) override {
    runtime_.spawn(port_task(std::move(tx), repaint_, port)).detach();
  }

  void manual_refresh(EventSender tx, MarkingConfig marking, MarkingOrganization organization,
                      TokenKind kind) override {
    runtime_
        .spawn(manual_refresh_task(runtime_, auth_, std::move(tx), repaint_, std::move(marking),
                                   std::move(organization), kind))
        .detach();
  }

  void refresh_diagnostics(EventSender tx, local_server::ServerStatus status) override {
    // The status is moved into the closure, so the report describes the status the caller passed,
    // not a later one.
    runtime_.post_blocking([tx = std::move(tx), repaint = repaint_, status = std::move(status)] {
      support_report::Report report = support_report::make(status);
      deliver(tx, repaint,
              ResultEvent::Diagnostics{std::move(report.printers), std::move(report.text)});
    });
  }

  void register_gateway(EventSender tx, RemotePrintConfig section,
                        std::uint64_t generation) override {
    runtime_
        .spawn(register_gateway_task(runtime_, auth_, std::move(tx), repaint_, std::move(section),
                                     generation))
        .detach();
  }

  void resume_gateway(EventSender tx, RemotePrintConfig section,
                      std::uint64_t generation) override {
    runtime_
        .spawn(resume_gateway_task(auth_, std::move(tx), repaint_, std::move(section), generation))
        .detach();
  }

  void login(EventSender tx, std::string login, std::string password, std::string code) override {
    runtime_
        .spawn(login_task(auth_, std::move(tx), repaint_, std::move(login), std::move(password),
                          std::move(code)))
        .detach();
  }

  void logout(EventSender tx) override {
    runtime_.spawn(logout_task(auth_, std::move(tx), repaint_)).detach();
  }

 private:
  // The runtime used to spawn tasks and post blocking work; it is also passed to the registration
  // and token tasks.
  runtime::Handle runtime_;
  // Shared with every authentication-related task, so each task keeps it alive until it finishes.
  std::shared_ptr<auth::AuthManager> auth_;
  RepaintHandle repaint_;
};

}  // namespace

// The sole way callers obtain the RuntimeJobs implementation, returned behind the Jobs interface.
std::unique_ptr<Jobs> runtime_jobs(runtime::Handle runtime, std::shared_ptr<auth::AuthManager> auth,
                                   RepaintHandle repaint) {
  return std::make_unique<RuntimeJobs>(std::move(runtime), std::move(auth), std::move(repaint));
}

}  // namespace plomix::tray
