#pragma once

// What the settings window needs of the X11 window system beyond the GUI toolkit: keeping a window
// off the taskbar, protocol errors that are kept instead of ending the process, and a lost display
// that ends the process cleanly.

#include <chrono>
#include <string>
#include <vector>

namespace plomix::platform::x11 {

// A native window as the toolkit hands it out.
struct NativeWindow {
  void* display = nullptr;   // Display*
  unsigned long window = 0;  // Window
};

// Marks an unmapped window to be kept off the taskbar and the pager. Window managers drop the
// state of a window that is hidden, so call it before every show.
void skip_taskbar(NativeWindow window);

// Maps `window` and waits at most `patience` until it is visible (it must select
// VisibilityChangeMask, as the toolkit's windows do); false when it did not become visible in time,
// for example because another client destroyed it meanwhile. The toolkit's own show waits for that
// event with no end while any other event is queued, which a window that is gone never sends.
bool show_window(NativeWindow window, std::chrono::milliseconds patience);

// When the connection to the X server is lost, writes `line` to standard error and ends the
// process at once with status 1 (Xlib would otherwise exit while other threads still run).
void end_process_when_display_lost(std::string line);

// From now on a protocol error the X server reports (for example about a window that another
// client destroyed) is kept for take_protocol_errors() instead of ending the process, which is
// what Xlib's own handler does. Install it once the toolkit has opened its display.
void keep_protocol_errors();

// The protocol errors kept since the last call, oldest first, each as one line of text.
[[nodiscard]] std::vector<std::string> take_protocol_errors(void* display);

// Whether the X server still has `window`. Asks it and waits for the answer; a window that is
// gone is reported by a protocol error like any other.
[[nodiscard]] bool window_exists(NativeWindow window);

// While it lives, the protocol errors of the requests sent on `display` are dropped: for letting
// go of a window that the server no longer has, which every request about it reports.
class IgnoredErrors {
 public:
  explicit IgnoredErrors(void* display);
  // Waits until the server has answered every request sent meanwhile.
  ~IgnoredErrors();
  IgnoredErrors(const IgnoredErrors&) = delete;
  IgnoredErrors& operator=(const IgnoredErrors&) = delete;

 private:
  void* display_;
};

}  // namespace plomix::platform::x11
