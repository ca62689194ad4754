#pragma once

// The program's descriptors: kept out of the programs it starts, and how many it may open.

#include <cstddef>

namespace plomix::platform {

// Opens the null device on each of the standard input, output and error that the starter left
// closed, as daemons do. Otherwise the next file the program opens (a journal's lock file) takes
// that number, the program's own messages go into it, and a child given this program's standard
// error keeps it open. Called first thing, before anything else opens a descriptor.
void open_standard_descriptors();

// Raises the limit of open descriptors to the most the system allows this process, so that the
// local API can keep many connections; called once at start.
void raise_descriptor_limit();

// How many descriptors the process may have open now.
[[nodiscard]] std::size_t descriptor_limit();

// Marks the descriptor to be closed when a child program is started: a listener inherited by a
// long-lived child (a browser opened from the window) would keep the port busy after we exit.
void set_close_on_exec(int descriptor);

}  // namespace plomix::platform
