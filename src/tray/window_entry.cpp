// The entry point of the window module (plomix-tray-window.so), which the program opens for
// the window mode. Everything else the module calls of ours is the executable's own.

#include "tray/tray.hpp"

#include <type_traits>
#include <utility>

extern "C" [[gnu::visibility("default")]] void plomix_tray_run(
    plomix::tray::RunArguments& arguments) {
  static_assert(std::is_same_v<decltype(plomix_tray_run), plomix::tray::EntryPoint>);
  arguments.outcome = plomix::tray::run(std::move(arguments.auth), std::move(arguments.config_tx),
                                        std::move(arguments.approvals),
                                        std::move(arguments.runtime), std::move(arguments.server));
}
