/*
 * Builds error answers: the constructor records the message in the journal as soon as an HttpError
 * exists, even if it is never sent, and to_response wraps the message in a one-member JSON object.
 */
#include "local_server/http_error.hpp"

#include "diagnostics/diagnostics.hpp"
#include "util/json.hpp"

namespace plomix::local_server {

HttpError::HttpError(std::uint16_t status, std::string message)
    : status_(status), message_(std::move(message)) {
  diagnostics::record(JOURNAL_SOURCE, message_);
}

Response HttpError::to_response() const {
  json::Writer writer;
  writer.begin_object();
  writer.member("error", message_);
  writer.end_object();
  return Response::json(status_, writer.take());
}

}  // namespace plomix::local_server
