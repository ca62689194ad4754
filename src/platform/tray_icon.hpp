#pragma once

// The icon in the desktop's notification area with its menu. On Linux it is a StatusNotifierItem
// with a com.canonical.dbusmenu menu on the session bus, served by a thread of its own; events are
// queued and read by the window thread without waiting.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace plomix::platform {

struct TrayIconOptions {
  std::string id;                      // the application's name, e.g. "Plomix.tray"
  std::string title;                   // the item's title
  std::string tooltip;                 // shown when the pointer rests on the icon
  std::span<const std::uint8_t> rgba;  // straight alpha, rows top to bottom
  int width = 0;
  int height = 0;
  std::vector<std::string> menu_items;  // the texts of the menu, top to bottom, all enabled
};

// What the pointer did on the icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Pressed, Released };

  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Released;

  bool operator==(const TrayIconEvent&) const = default;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // The identities of the menu items, in the order of TrayIconOptions::menu_items.
  [[nodiscard]] virtual std::vector<std::string> menu_item_ids() const = 0;
  // The oldest menu event not yet taken: the identity of the chosen item.
  [[nodiscard]] virtual std::optional<std::string> next_menu_event() = 0;
  // The oldest icon event not yet taken.
  [[nodiscard]] virtual std::optional<TrayIconEvent> next_icon_event() = 0;
};

// Shows the icon. `wake` is called from the icon's own thread after every queued event, so that
// the window loop looks at the queues at once. Fails when the picture is unusable, the session bus
// cannot be reached, or no StatusNotifierWatcher (the desktop's tray) runs on it; the icon then
// registers itself again whenever a watcher appears later.
[[nodiscard]] Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options,
                                                                 std::function<void()> wake);

}  // namespace plomix::platform
