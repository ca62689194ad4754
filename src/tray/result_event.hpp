#pragma once

// One finished job's result, as it travels to the window thread through the result channel.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cabinet/records.hpp"
#include "certificates/certificates.hpp"
#include "config/config.hpp"
#include "local_server/local_server.hpp"
#include "tray/event_channel.hpp"
#include "tray/token_kind.hpp"
#include "util/result.hpp"

namespace plomix::tray {

// How a login job ended when it did not fail with a text.
enum class LoginOutcome { LoggedIn, TwoFactorRequired };

struct ResultEvent {
  // The login-state job: logged in or not, or a failure text; the login generation the job was
  // started with (a login or logout since then makes it stale).
  struct AuthStatus {
    Result<bool> logged_in;
    std::uint64_t generation = 0;
  };
  // The registration job: the registered section or a failure text, and the generation the job
  // was started with.
  struct GatewayRegistered {
    Result<RemotePrintConfig> section;
    std::uint64_t generation = 0;
  };
  // The autostart-read job.
  struct AutostartState {
    Result<bool> enabled;
  };
  // The autostart-change job: the state after the change.
  struct AutostartSaved {
    Result<bool> enabled;
  };
  struct Login {
    Result<LoginOutcome> outcome;
  };
  struct Logout {
    Status outcome;
  };
  struct Organizations {
    Result<std::vector<cabinet::AvailableOrganization>> list;
    std::uint64_t generation = 0;
  };
  struct Certificates {
    Result<std::vector<certificates::AvailableCertificate>> list;
    std::uint64_t generation = 0;
  };
  // A manual token fetch: the new token date in Unix seconds or a failure text.
  struct TokenFetched {
    Result<std::uint64_t> token_date;
    std::uint64_t organization_id = 0;
    TokenKind kind = TokenKind::ChestnyZnak;
  };
  // The support report job: the printer names (or why they could not be listed) and the report.
  struct Diagnostics {
    Result<std::vector<std::string>> printers;
    std::string report;
  };
  // The prompt's answer could not be stored.
  struct DomainDecisionFailed {
    std::string text;
  };
  // The port job: a listener bound on 127.0.0.1, or a failure text; the port asked for.
  struct PortApplied {
    Result<local_server::Listener> listener;
    std::uint16_t port = 0;
  };

  using Value = std::variant<AuthStatus, GatewayRegistered, AutostartState, AutostartSaved, Login,
                             Logout, Organizations, Certificates, TokenFetched, Diagnostics,
                             DomainDecisionFailed, PortApplied>;

  template <class V>
  requires std::is_constructible_v<Value, V&&> ResultEvent(V&& variant)
      : value(std::forward<V>(variant)) {}  // NOLINT

  Value value;
};

using EventSender = ChannelSender<ResultEvent>;
using EventReceiver = ChannelReceiver<ResultEvent>;

}  // namespace plomix::tray
