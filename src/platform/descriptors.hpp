#pragma once

// Keeping the program's own sockets out of the programs it starts.

namespace plomix::platform {

// Marks the descriptor to be closed when a child program is started: a listener inherited by a
// long-lived child (a browser opened from the window) would keep the port busy after we exit.
void set_close_on_exec(int descriptor);

}  // namespace plomix::platform
