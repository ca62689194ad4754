#pragma once

// The error answer of the local API's handlers ({"error": message} with its status, recorded when
// made) is the HTTP layer's error type; the handlers know it by this name.

#include "local_server/http_error.hpp"

namespace plomix::app {

using AppError = local_server::HttpError;
template <class T>
using AppResult = local_server::HttpResult<T>;

}  // namespace plomix::app
