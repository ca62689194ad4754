/*
 * Turns one complete event block into wake-ups: it splits the block into lines, reads the JSON of
 * each "data:" line as an Event and, by its kind, notifies the gateway loop, the document loop or
 * both.
 */
#include "desktop_events/desktop_events.hpp"

#include "util/json.hpp"
#include "util/utf.hpp"

namespace plomix::desktop_events {
namespace {

constexpr std::string_view kDataPrefix = "data:";

}  // namespace

void read_json(json::Reader& reader, Event& out) {
  reader.read_struct("Event", {json::required("kind", out.kind)});
}

void dispatch(std::string_view block, runtime::Notify& print_wakeup,
              runtime::Notify& signature_wakeup) {
  if (!util::is_valid_utf8(block))
    return;
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    // With no line feed left, the rest of the block is its last line; otherwise the line feed is
    // consumed along with the line.
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    // Only the exact field name counts: "Data:" or " data:" are other lines.
    if (!line.starts_with(kDataPrefix))
      continue;
    // White space after the prefix is trimmed, so "data: {...}" and "data:{...}" parse alike.
    auto event = json::parse<Event>(util::trim_whitespace(line.substr(kDataPrefix.size())));
    if (!event)
      continue;
    // An Event of any other kind wakes nothing.
    if (event->kind == "print") {
      print_wakeup.notify_one();
    } else if (event->kind == "signature") {
      signature_wakeup.notify_one();
    } else if (event->kind == "reconcile") {
      print_wakeup.notify_one();
      signature_wakeup.notify_one();
    }
  }
}

}  // namespace plomix::desktop_events
