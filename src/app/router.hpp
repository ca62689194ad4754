#pragma once

// The routes of the local API, their handlers, and the approval gate in front of the printers.
//
//   GET     /v1/health    health       no approval
//   GET     /v1/version   version      no approval
//   GET     /v1/printers  printers     the site must be approved
//   POST    /v1/print     print        the site must be approved
//   OPTIONS /v1/version, /v1/printers, /v1/print   the CORS preflight

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/app_error.hpp"
#include "app/state.hpp"
#include "local_server/http.hpp"

namespace plomix::app {

// How long a request of a site that is not approved yet waits for the user's answer.
inline constexpr std::chrono::seconds APPROVAL_WAIT{120};

inline constexpr std::string_view NAME = "Plomix.tray";
extern const std::string_view VERSION;

// The application router: the routes inside `cors_on_all`, with the state attached. The Host
// check (local_server::router_for_port) goes around it per port.
[[nodiscard]] local_server::Handler router(AppState state);

// The route table alone, without the layers. The print route reads its body whole, at most
// 32 MiB, once the site is approved (a refused or waiting site's body is never read or
// counted): a longer body gets the plain-text 413 "Failed to buffer the request body: length
// limit exceeded" (before any other check when its head declares that length), a body that
// cannot be read 400 "Failed to buffer the request body: {cause}". Unknown paths (404) and
// methods (405) are answered unread.
[[nodiscard]] local_server::Handler routes(std::shared_ptr<const AppState> state);

// Nothing when `origin` may use the printers; else the refusal. Waits (in window mode) at most
// `wait` for the user's answer; `state` must outlive the call. When `client_left` (the request's)
// completes during the wait, the wait ends with operation_aborted: nobody is left to answer.
[[nodiscard]] runtime::Task<std::optional<AppError>> require_domain_approval(
    const AppState& state, std::string origin,
    std::chrono::steady_clock::duration wait = APPROVAL_WAIT,
    local_server::ClientLeft client_left = {});

}  // namespace plomix::app
