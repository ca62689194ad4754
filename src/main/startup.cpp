#include "main/startup.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "app/router.hpp"
#include "auth/auth_manager.hpp"
#include "config/config.hpp"
#include "config/leftovers.hpp"
#include "domains/domain_approvals.hpp"
#include "local_server/local_server.hpp"
#include "main/background_workers.hpp"
#include "main/local_api.hpp"
#include "main/window_module.hpp"
#include "platform/atomic_file.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "printing/printing.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace plomix::startup {
namespace {

void write_stream(std::FILE* stream, std::string_view text) {
  // A starter without that stream gets nothing; the exit status stays as it is.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Everything after the arguments are read, up to the end of the run. Returns the run's error.
Status run(const runtime::Handle& handle, Mode mode) {
  auto loaded = Config::load();
  if (!loaded)
    return loaded.failure();
  Config config = std::move(loaded).value();
  // What a killed run left behind: temporary files of interrupted saves, print files.
  if (auto file = config::path())
    config::remove_stale_temporary_files(platform::folder_of(*file));
  printing::remove_stale_print_files();

  auto created = auth::AuthManager::create(config.auth_base, handle);
  if (!created)
    return created.failure();
  std::shared_ptr<auth::AuthManager> auth = std::move(created).value();

  // The configuration channel holds the loaded configuration. Its first reader is the background
  // supervisor's; in headless mode the writer stays here, unwritten, until the run ends.
  auto [config_tx, config_rx] = runtime::watch_channel<Config>(config);

  auto approvals = domains::DomainApprovals::load();
  if (!approvals)
    return approvals.failure();
  std::shared_ptr<domains::DomainApprovals> shared_approvals = std::move(approvals).value();
  app::AppState state{config_tx.subscribe(), shared_approvals, mode == Mode::Window, handle};

  // The background supervisor and then the session refresh run in both modes, for the life of
  // the process; their handles are not kept.
  handle.spawn(background_workers(handle, std::move(config_rx), auth)).detach();
  handle.spawn(auth::AuthManager::run_refresh_loop(auth)).detach();

  local_server::Handler router = app::router(std::move(state));

  if (mode == Mode::Headless)
    return serve_headless(handle, std::move(router), config.local_port);

  // Window mode goes on without a local API when the port cannot be bound.
  std::unique_ptr<local_server::LocalServer> server =
      start_window_server(handle, std::move(router), config.local_port);
  return run_window_module({.auth = std::move(auth),
                            .config_tx = std::move(config_tx),
                            .approvals = std::move(shared_approvals),
                            .runtime = handle,
                            .server = std::move(server),
                            .outcome = {}});
}

}  // namespace

Result<Mode> parse_arguments(std::span<const std::string_view> arguments) {
  if (arguments.empty())
    return Mode::Window;
  if (arguments[0] == "config-path")
    return Mode::ConfigPath;
  if (arguments[0] == "--headless" && arguments.size() == 1)
    return Mode::Headless;
  return fail(std::string(USAGE));
}

Status run_guarded(const std::function<Status()>& body) {
  try {
    return body();
  } catch (const std::exception& fault) {
    return fail(fault.what());
  } catch (...) {
    return fail("unknown error");
  }
}

int main(int argc, char** argv) {
  platform::prepare_process();
  platform::tune_allocator();

  // The threads of a burst of prints leave their allocations in the allocator's free lists:
  // once they have ended, that memory goes back to the system.
  auto created = runtime::Runtime::create(0, 0, platform::release_free_memory);
  if (!created) {
    write_stream(stderr, "Failed building the Runtime: " + created.error() + "\n");
    return 101;
  }
  std::unique_ptr<runtime::Runtime> rt = std::move(created).value();

  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  Status outcome = run_guarded([&]() -> Status {
    auto mode = parse_arguments(arguments);
    if (!mode)
      return mode.failure();
    if (*mode == Mode::ConfigPath) {
      auto file = config::path();
      if (!file)
        return file.failure();
      write_stream(stdout, file->string() + "\n");
      return {};
    }
    return run(rt->handle(), *mode);
  });

  rt->shutdown();
  if (!outcome) {
    write_stream(stderr, "Error: " + debug_quote(outcome.error()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace plomix::startup
