#include "platform/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// A protocol error as the handler keeps it: numbers only, turned into text by the window loop.
struct KeptError {
  std::atomic<std::uint64_t> stamp{0};  // its place in the order + 1, once it is written
  int code = 0;
  int request = 0;
  int minor = 0;
  unsigned long resource = 0;
};

constexpr std::size_t KEPT_ERRORS = 16;

// The errors between the handler and take_protocol_errors(). The handler runs inside Xlib, with the
// display locked, on whichever thread read the error from the connection: it must not call Xlib,
// lock or allocate, so it writes into fixed slots through atomics and drops what finds no room.
struct KeptErrors {
  std::array<KeptError, KEPT_ERRORS> slots{};
  std::atomic<std::uint64_t> claimed{0};  // slots handed to the handler so far
  std::atomic<std::uint64_t> taken{0};    // slots read by take_protocol_errors() so far
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> ignoring{false};
  std::atomic<unsigned long> ignore_from{0};  // the first request whose errors are dropped
};

KeptErrors& kept_errors() {
  static constinit KeptErrors errors;
  return errors;
}

int on_protocol_error(Display* /*display*/, XErrorEvent* event) {
  KeptErrors& kept = kept_errors();
  if (kept.ignoring.load(std::memory_order_acquire) &&
      event->serial >= kept.ignore_from.load(std::memory_order_acquire))
    return 0;
  std::uint64_t at = kept.claimed.load(std::memory_order_relaxed);
  do {
    if (at - kept.taken.load(std::memory_order_acquire) >= KEPT_ERRORS) {
      kept.dropped.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
  } while (!kept.claimed.compare_exchange_weak(at, at + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
  KeptError& slot = kept.slots[at % KEPT_ERRORS];
  slot.code = event->error_code;
  slot.request = event->request_code;
  slot.minor = event->minor_code;
  slot.resource = event->resourceid;
  slot.stamp.store(at + 1, std::memory_order_release);
  return 0;  // Xlib ignores the value
}

// "Ошибка X11: BadWindow (invalid Window parameter) в запросе X_GetWindowAttributes, ресурс 0x…",
// in Xlib's own words for the error and a core request; an extension's request by its numbers.
std::string describe(Display* display, const KeptError& error) {
  std::array<char, 160> text{};
  XGetErrorText(display, error.code, text.data(), static_cast<int>(text.size()));
  std::string request;
  constexpr int FIRST_EXTENSION_REQUEST = 128;
  if (error.request < FIRST_EXTENSION_REQUEST) {
    std::array<char, 80> name{};
    XGetErrorDatabaseText(display, "XRequest", std::to_string(error.request).c_str(), "",
                          name.data(), static_cast<int>(name.size()));
    request = name.data();
  }
  if (request.empty())
    request = std::to_string(error.request) + "." + std::to_string(error.minor);
  std::array<char, 24> resource{};
  std::snprintf(resource.data(), resource.size(), "0x%lx", error.resource);
  return "Ошибка X11: " + std::string(text.data()) + " в запросе " + request + ", ресурс " +
         resource.data();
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

bool show_window(NativeWindow native, std::chrono::milliseconds patience) {
  auto* display = static_cast<Display*>(native.display);
  XMapWindow(display, native.window);
  XFlush(display);
  const auto until = std::chrono::steady_clock::now() + patience;
  XEvent seen{};
  while (XCheckTypedWindowEvent(display, native.window, VisibilityNotify, &seen) == False) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    // Everything that came is in Xlib's queue now: wait for more to come, not for the queue.
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    (void)::poll(&connection, 1, static_cast<int>(left.count()));
  }
  return true;
}

void end_process_when_display_lost(std::string line) {
  lost_line() = std::move(line);
  XSetIOErrorHandler(&on_io_error);
}

void keep_protocol_errors() {
  XSetErrorHandler(&on_protocol_error);
}

std::vector<std::string> take_protocol_errors(void* display) {
  KeptErrors& kept = kept_errors();
  std::vector<std::string> lines;
  std::uint64_t next = kept.taken.load(std::memory_order_relaxed);
  for (;;) {
    KeptError& slot = kept.slots[next % KEPT_ERRORS];
    if (slot.stamp.load(std::memory_order_acquire) != next + 1)
      break;
    lines.push_back(describe(static_cast<Display*>(display), slot));
    kept.taken.store(++next, std::memory_order_release);
  }
  if (const std::uint64_t dropped = kept.dropped.exchange(0); dropped != 0)
    lines.push_back("Ещё ошибок X11, не записанных по отдельности: " + std::to_string(dropped));
  return lines;
}

bool window_exists(NativeWindow native) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(static_cast<Display*>(native.display), native.window, &attributes) !=
         0;
}

IgnoredErrors::IgnoredErrors(void* display) : display_(display) {
  KeptErrors& kept = kept_errors();
  kept.ignore_from.store(NextRequest(static_cast<Display*>(display)), std::memory_order_release);
  kept.ignoring.store(true, std::memory_order_release);
}

IgnoredErrors::~IgnoredErrors() {
  XSync(static_cast<Display*>(display_), False);
  kept_errors().ignoring.store(false, std::memory_order_release);
}

}  // namespace plomix::platform::x11
