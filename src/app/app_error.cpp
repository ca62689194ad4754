/*
 * Makes the local API's error answers: each error is recorded in diagnostics when it is
 * constructed, and to_response sends it as JSON {"error": message} with its status.
 */
#include "app/app_error.hpp"

#include "diagnostics/diagnostics.hpp"
#include "util/json.hpp"

namespace plomix::app {

AppError::AppError(std::uint16_t status, std::string message)
    : status_(status), message_(std::move(message)) {
  // Recording happens at construction, so an error is journalled even if it never becomes a
  // response.
  diagnostics::record(JOURNAL_SOURCE, message_);
}

local_server::Response AppError::to_response() const {
  json::Writer writer;
  writer.begin_object();
  writer.member("error", message_);
  writer.end_object();
  return local_server::Response::json(status_, writer.take());
}

}  // namespace plomix::app
