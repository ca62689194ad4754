/*
 * Gathers the facts behind the support report and turns them into one line of plain text per fact.
 * The helpers each format one line from a value, and `build` puts those lines in a fixed order.
 * `make` fills a `Facts` by listing the printers, running the scheduler query through the given
 * runner and reading the diagnostics journal, and only then calls `build`.
 */
#include "support_report/support_report.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "diagnostics/diagnostics.hpp"
#include "platform/build_target.hpp"
#include "platform/print_system.hpp"
#include "printing/printing.hpp"
#include "util/utf.hpp"

namespace plomix::support_report {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      joined += separator;
    joined += items[i];
  }
  return joined;
}

// A known port wins over an error text: when both are set, only the address is shown.
std::string server_line(const local_server::ServerStatus& server) {
  std::string line = "Локальный API: ";
  if (server.port) {
    line += "127.0.0.1:" + std::to_string(*server.port) + ": доступен";
  } else if (server.error) {
    line += *server.error;
  } else {
    line += "не запущен";
  }
  return line;
}

std::string printers_line(const Result<std::vector<std::string>>& printers) {
  if (!printers)
    return "Ошибка получения принтеров: " + printers.error();
  // An empty list is not a failure, so it gets its own hint instead of "Принтеры (0): ".
  if (printers->empty())
    return "Принтеры: список пуст. Проверьте установку принтера и службу печати.";
  return "Принтеры (" + std::to_string(printers->size()) + "): " + join(*printers, ", ");
}

// When the tool could not be run, the line ends with that failure text and carries no state or
// exit status.
std::string scheduler_line(const Result<platform::CommandOutput>& scheduler) {
  std::string line(platform::PRINT_SYSTEM_NAME);
  line += ": ";
  if (!scheduler)
    return line + scheduler.error();
  line += platform::scheduler_state(util::utf8_lossy(scheduler->standard_output));
  line += "; ";
  line += platform::SCHEDULER_TOOL;
  line += " exit=";
  line += exit_status_text(*scheduler);
  return line;
}

}  // namespace

std::string exit_status_text(const platform::CommandOutput& output) {
  if (!output.exit_code)
    return "signal: " + std::to_string(output.signal);
  // Taken as 32 bits, so a negative code shows as its hexadecimal bit pattern. A code of 3 gives
  // "exit code: 3"; a code whose 32 bits are 0xc0000005 takes the hexadecimal branch.
  auto code = static_cast<std::uint32_t>(*output.exit_code);
  if ((code & 0x80000000U) == 0)
    return "exit code: " + std::to_string(code);
  // Eight hex digits and the terminating NUL fit easily in 16 bytes.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  return std::string("exit code: 0x") + hex;
}

std::string build(const Facts& facts) {
  std::vector<std::string> lines;
  lines.push_back("Plomix.tray " PLOMIX_VERSION);
  lines.push_back("ОС: " + std::string(platform::OS_FAMILY) + " " +
                  std::string(platform::ARCHITECTURE));
  lines.push_back(server_line(facts.server));
  lines.push_back(printers_line(facts.printers));
  lines.push_back("Печать PDF: " + std::string(platform::PDF_PRINTING));
  lines.push_back(scheduler_line(facts.scheduler));
  lines.push_back("Последние ошибки:");
  // The journal lines come in the order the caller gave them. With no errors, the heading is the
  // last line and no newline follows it.
  lines.insert(lines.end(), facts.recent_errors.begin(), facts.recent_errors.end());
  return join(lines, "\n");
}

std::vector<std::string> newest_first(const std::vector<std::string>& journal, std::size_t count) {
  std::size_t shown = std::min(count, journal.size());
  // A journal of ["a","b","c"] with count 2 gives ["c","b"]. A count of 0 gives an empty list, and
  // a count larger than the journal gives the whole journal reversed.
  return {journal.rbegin(), journal.rbegin() + static_cast<std::ptrdiff_t>(shown)};
}

Report make(local_server::ServerStatus server, platform::CommandRunner& runner) {
  Facts facts;
  facts.server = std::move(server);
  facts.printers = printing::list_printers();
  facts.scheduler = runner.run(platform::scheduler_query());
  facts.recent_errors = diagnostics::recent_errors();
  // The text is built before `printers` is moved out, so the returned list is the very value the
  // text describes.
  std::string text = build(facts);
  return Report{std::move(facts.printers), std::move(text)};
}

}  // namespace plomix::support_report
