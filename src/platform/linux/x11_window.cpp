#include "platform/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace plomix::platform::x11 {
namespace {

// Written once, before the handler can run; read only by it.
std::string& lost_line() {
  static std::string line;
  return line;
}

int on_io_error(Display* /*display*/) {
  const std::string& line = lost_line();
  // Only async-signal-safe calls: other threads may hold any lock now.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace

void skip_taskbar(NativeWindow native) {
  auto* display = static_cast<Display*>(native.display);
  if (display == nullptr || native.window == 0)
    return;
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  std::vector<Atom> atoms;
  // Keep what the window already asks for (the prompt's "above"), add the two skips.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, native.window, state, 0, 64, False, XA_ATOM, &type, &format,
                         &count, &remaining, &data) == Success &&
      data != nullptr) {
    const auto* existing = reinterpret_cast<const Atom*>(data);  // NOLINT: Xlib's property form
    atoms.assign(existing, existing + count);
    XFree(data);
  }
  for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    const Atom atom = XInternAtom(display, name, False);
    bool present = false;
    for (Atom a : atoms)
      present = present || a == atom;
    if (!present)
      atoms.push_back(atom);
  }
  XChangeProperty(display, native.window, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(atoms.data()),  // NOLINT: Xlib's form
                  static_cast<int>(atoms.size()));
  XFlush(display);
}

void end_process_when_display_lost(std::string line) {
  lost_line() = std::move(line);
  XSetIOErrorHandler(&on_io_error);
}

}  // namespace plomix::platform::x11
