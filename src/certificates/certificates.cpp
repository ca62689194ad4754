/*
 * Lists the user's signing certificates by running the bundled listing script as a child process
 * and turning its JSON output into AvailableCertificate records, and gives each record an INN
 * check and a display label. list resolves how to start the script, list_with turns a ListRunner
 * into a ChildCommand and runs it, listing_from maps every child failure or bad exit to one of the
 * fixed messages, and parse_listing parses, filters, sorts and de-duplicates. Any std::exception
 * on the way ends as READ_FAILED.
 */
#include "certificates/certificates.hpp"

#include <algorithm>
#include <assets/scripts.hpp>
#include <exception>

#include "config/config.hpp"
#include "platform/cms_helper.hpp"
#include "util/ascii.hpp"
#include "util/json.hpp"
#include "util/utf.hpp"

namespace plomix::certificates {

const std::string_view LIST_SCRIPT = assets::LIST_SCRIPT;

namespace {

constexpr std::size_t kLabelThumbprintTail = 8;

Failure text(std::string_view message) {
  return fail(std::string(message));
}

// The Cyrillic key must match exactly; the Latin key matches in any ASCII case ("inn", "Inn",
// "INN"). The size check rejects longer keys before the case-insensitive compare.
bool is_inn_key(std::string_view key) {
  if (key == "ИНН")
    return true;
  if (key.size() != 3)
    return false;
  return util::equals_ignoring_ascii_case(key, "inn");
}

// The last `count` characters of `text` (all of it when shorter).
std::string_view last_characters(std::string_view text, std::size_t count) {
  // Records the byte offset where each character starts. A byte the UTF-8 reader gives length 0
  // counts as one character, so the loop always advances.
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    std::size_t length = util::utf8_char_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  // For a 10-character text and count 8, starts has 10 entries and the result begins at starts[2],
  // the third character.
  if (starts.size() <= count)
    return text;
  return text.substr(starts[starts.size() - count]);
}

}  // namespace

bool AvailableCertificate::matches_inn(std::string_view inn) const {
  // Splits the subject at every comma, trims each part and splits it at its first "="; the trimmed
  // value must equal `inn` exactly. For "CN=Альфа, ИНН=7700" and "7700" the second part matches.
  std::string_view rest = subject_name;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view part = util::trim_whitespace(rest.substr(0, comma));
    if (std::size_t equals = part.find('='); equals != std::string_view::npos) {
      if (is_inn_key(part.substr(0, equals)) &&
          util::trim_whitespace(part.substr(equals + 1)) == inn)
        return true;
    }
    if (comma == std::string_view::npos)
      return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string AvailableCertificate::label() const {
  std::string out = name;
  out += " · до ";
  out += valid_to;
  out += " · …";
  // The tail is counted in characters, not bytes, so a thumbprint with multibyte characters is not
  // cut mid-character.
  out += last_characters(thumbprint, kLabelThumbprintTail);
  return out;
}

void read_json(json::Reader& reader, AvailableCertificate& certificate) {
  // A record is an object or an array of the four values; a copy of the reader looks ahead.
  json::Reader probe = reader;
  if (probe.begin_array("an array") && !probe.failed()) {
    reader.begin_array("struct AvailableCertificate");
    std::string* values[] = {&certificate.thumbprint, &certificate.name, &certificate.subject_name,
                             &certificate.valid_to};
    std::size_t index = 0;
    for (std::string* value : values) {
      // A short array reports how many values were read: three values give "invalid length 3".
      if (!reader.next_element()) {
        if (!reader.failed())
          reader.fail_here("invalid length " + std::to_string(index) +
                           ", expected struct AvailableCertificate with 4 elements");
        return;
      }
      reader.read(*value);
      ++index;
    }
    // A fifth element makes the record fail rather than being ignored.
    if (reader.next_element() && !reader.failed())
      reader.fail_here("trailing element in struct AvailableCertificate with 4 elements");
    return;
  }
  reader.read_struct("AvailableCertificate",
                     {json::required("thumbprint", certificate.thumbprint),
                      json::required("name", certificate.name),
                      json::required("subjectName", certificate.subject_name),
                      json::required("validTo", certificate.valid_to)});
}

namespace detail {

// Only a JSON parse failure yields INVALID_LIST; entries whose thumbprint is_hex_thumbprint
// rejects are dropped without an error.
Result<std::vector<AvailableCertificate>> parse_listing(std::string_view output) {
  auto parsed = json::parse<std::vector<AvailableCertificate>>(output);
  if (!parsed)
    return text(INVALID_LIST);
  std::vector<AvailableCertificate> entries;
  for (auto& entry : *parsed) {
    if (config::is_hex_thumbprint(entry.thumbprint))
      entries.push_back(std::move(entry));
  }
  // std::string compares as unsigned bytes, so this is the order of the names' UTF-8 bytes.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  // std::unique removes only neighbours with the same thumbprint, keeping the first of each run;
  // after the name sort this catches repeats that also share a name.
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.thumbprint == b.thumbprint; }),
      entries.end());
  return entries;
}

Result<std::vector<AvailableCertificate>> listing_from(const platform::ChildOutcome& outcome) {
  // Both ways of failing to start the child, or to give it its input, report START_FAILED; both
  // missing pipes report OUTPUT_PIPE_MISSING.
  if (const auto* failure = std::get_if<platform::ChildFailure>(&outcome)) {
    using Kind = platform::ChildFailureKind;
    switch (failure->kind) {
      case Kind::Start:
      case Kind::WriteInput:
        return text(START_FAILED);
      case Kind::OutputPipeMissing:
      case Kind::ErrorPipeMissing:
        return text(OUTPUT_PIPE_MISSING);
      case Kind::Poll:
        return text(POLL_FAILED);
      // A failure to stop the child is ignored: the listing has timed out either way.
      case Kind::Stop:
      case Kind::TimedOut:
        return text(LISTING_TIMED_OUT);
      case Kind::Internal:
        return text(READ_FAILED);
    }
    // Reached only for a kind value outside the listed enumerators.
    return text(READ_FAILED);
  }
  const auto& exit = std::get<platform::ChildExit>(outcome);
  // A non-zero exit is read as the store not opening, whatever the script printed.
  if (exit.exit_code != 0)
    return text(STORE_NOT_OPENED);
  // Output that did not end cleanly is never parsed, so a truncated listing cannot pass as a
  // shorter one.
  if (exit.output.end != platform::StreamEnd::Complete)
    return text(READ_FAILED);
  return parse_listing(exit.output.bytes);
}

// A failed runner counts as a start failure. Error output is not captured, and the runner's
// environment additions, time limit and poll interval go into the command unchanged.
Result<std::vector<AvailableCertificate>> list_with(const Result<ListRunner>& runner) {
  if (!runner)
    return text(START_FAILED);
  platform::ChildCommand command;
  command.program = runner->program;
  command.arguments = runner->arguments;
  command.extra_environment = runner->extra_environment;
  command.capture_error_output = false;
  command.time_limit = runner->time_limit;
  command.poll_interval = runner->poll_interval;
  return listing_from(platform::run_child(command));
}

}  // namespace detail

// The runner keeps its default 20 s limit and 100 ms poll interval and no extra environment; only
// the program and arguments come from the invocation.
Result<std::vector<AvailableCertificate>> list() {
  try {
    auto invocation = platform::listing_invocation(LIST_SCRIPT);
    if (!invocation)
      return text(START_FAILED);
    detail::ListRunner runner;
    runner.program = std::move(invocation->program);
    runner.arguments = std::move(invocation->arguments);
    return detail::list_with(runner);
  } catch (const std::exception&) {
    return text(READ_FAILED);
  }
}

}  // namespace plomix::certificates
