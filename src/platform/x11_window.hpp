#pragma once

// What the settings window needs of the X11 window system beyond the GUI toolkit: keeping a window
// off the taskbar, and a lost display that ends the process cleanly.

#include <string>

namespace plomix::platform::x11 {

// A native window as the toolkit hands it out.
struct NativeWindow {
  void* display = nullptr;   // Display*
  unsigned long window = 0;  // Window
};

// Marks an unmapped window to be kept off the taskbar and the pager. Window managers drop the
// state of a window that is hidden, so call it before every show.
void skip_taskbar(NativeWindow window);

// When the connection to the X server is lost, writes `line` to standard error and ends the
// process at once with status 1 (Xlib would otherwise exit while other threads still run).
void end_process_when_display_lost(std::string line);

}  // namespace plomix::platform::x11
