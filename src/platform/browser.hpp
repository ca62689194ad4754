#pragma once

// Opening a web page in the user's default browser.

#include <string>

namespace plomix::platform {

// Hands `url` to the desktop's opener ("/usr/bin/xdg-open" on Linux) as one argument, never
// through a shell, and returns at once: the opener runs in a process group of its own and a
// thread of its own reaps it when it ends, so neither a browser that stays open nor the opener
// itself holds up the window or the process's exit. Like every child of the program it gets
// only the standard descriptors. A failure to start it is not reported: the user simply sees no
// browser.
void open_in_browser(const std::string& url);

namespace detail {
// The same with another opener program (an absolute path). For tests.
void open_with(const char* opener, const std::string& url);
}  // namespace detail

}  // namespace plomix::platform
