#pragma once

// The words for a failed CUPS request (Linux only).

#include <string>
#include <string_view>

namespace plomix::platform {

// libcups's recorded text for the failure, unless it names none: libcups words some failures
// with the system error of the moment, which reads "Success" when there was none (a scheduler
// that stops in the middle of a job). Then the connection's own error (an errno value, 0 for
// none), then `fallback`.
[[nodiscard]] std::string cups_failure_text(std::string_view recorded, int connection_error,
                                            std::string_view fallback);

}  // namespace plomix::platform
