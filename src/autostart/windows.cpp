/*
 * Turns the start-with-sign-in setting into runs of reg.exe and schtasks.exe through a command
 * runner, judging each run by its exit status. A query is true exactly when the tool exits with 0.
 * A change fails when the tool cannot start or exits non-zero, and a non-zero exit reports the
 * tool's decoded standard error. Both directions of set_enabled end by deleting the former
 * scheduled task when it exists.
 */
#include "autostart/windows.hpp"

#include <string>
#include <vector>

#include "autostart/texts.hpp"
#include "util/utf.hpp"

namespace plomix::autostart::windows {
namespace {

platform::Command command(std::string_view program, std::vector<std::string> arguments) {
  // The third field is left empty.
  return platform::Command{std::string(program), std::move(arguments), {}};
}

platform::Command registry_query() {
  return command(REG, {"query", std::string(RUN_KEY), "/v", std::string(ENTRY_NAME)});
}

// Runs the command; a failure to start it is `start_context` with the system's text.
Result<platform::CommandOutput> run(platform::CommandRunner& runner,
                                    const platform::Command& command,
                                    std::string_view start_context) {
  // A failure here means the tool could not be started, which is different from the tool running
  // and exiting non-zero.
  auto output = runner.run(command);
  if (!output)
    return fail(texts::with_reason(start_context, output.error()));
  return output;
}

// The tool's verdict on a query: it exits with 0 exactly when the thing asked about exists.
Result<bool> query(platform::CommandRunner& runner, const platform::Command& command,
                   std::string_view start_context) {
  auto output = run(runner, command, start_context);
  if (!output)
    return output.failure();
  // A non-zero exit is a plain false, not a failure, so a missing value or task reads as "absent".
  return output->success();
}

// Runs a change; both a failure to start it and a non-zero status end the change.
Status change(platform::CommandRunner& runner, const platform::Command& command,
              std::string_view start_context, std::string_view status_context) {
  auto output = run(runner, command, start_context);
  if (!output)
    return output.failure();
  // A tool that started is judged by its exit status, with status_context as the failure prefix.
  return ensure_success(*output, status_context);
}

// The last step of both directions: the former task goes whenever the setting changes.
Status delete_task_if_present(platform::CommandRunner& runner) {
  // The query comes first so that deletion is only attempted for a task that is there; an absent
  // task is success.
  auto task = task_exists(runner);
  if (!task)
    return task.failure();
  if (*task)
    return delete_task(runner);
  return {};
}

}  // namespace

std::string quoted_path(std::string_view path) {
  std::string quoted = "\"";
  quoted += path;
  quoted += '"';
  return quoted;
}

Result<bool> registry_entry_exists(platform::CommandRunner& runner) {
  return query(runner, registry_query(), texts::CHECK_FAILED);
}

Result<bool> task_exists(platform::CommandRunner& runner) {
  return query(runner, command(SCHTASKS, {"/Query", "/TN", std::string(ENTRY_NAME)}),
               texts::CHECK_TASK_FAILED);
}

Status delete_task(platform::CommandRunner& runner) {
  return change(runner, command(SCHTASKS, {"/Delete", "/TN", std::string(ENTRY_NAME), "/F"}),
                texts::DELETE_TASK_FAILED, texts::DELETE_TASK_FAILED);
}

Status ensure_success(const platform::CommandOutput& output, std::string_view context) {
  if (output.success())
    return {};
  // Lossy decoding keeps output that is not valid UTF-8 from failing the report itself.
  std::string reason = util::utf8_lossy(output.standard_error);
  return fail(texts::with_reason(context, util::trim_whitespace(reason)));
}

Status set_enabled(platform::CommandRunner& runner, bool on, const ExecutableLookup& executable) {
  if (on) {
    auto path = executable();
    if (!path)
      return path.failure();
    // The path is checked before reg.exe runs, so an unusable path changes nothing.
    if (!util::is_valid_utf8(*path))
      return fail(std::string(texts::UNSUPPORTED_PATH));
    // The /f flag overwrites an existing value, so enabling twice succeeds.
    Status added = change(runner,
                          command(REG, {"add", std::string(RUN_KEY), "/v", std::string(ENTRY_NAME),
                                        "/t", "REG_SZ", "/d", quoted_path(*path), "/f"}),
                          texts::SET_UP_FAILED, texts::ENABLE_FAILED);
    if (!added)
      return added;
  } else {
    // Delete only runs when the query finds the value, so turning off a setting that is already
    // off is a success.
    auto present = registry_entry_exists(runner);
    if (!present)
      return present.failure();
    if (*present) {
      Status deleted = change(
          runner,
          command(REG, {"delete", std::string(RUN_KEY), "/v", std::string(ENTRY_NAME), "/f"}),
          texts::DISABLE_FAILED, texts::DISABLE_FAILED);
      if (!deleted)
        return deleted;
    }
  }
  // This is reached only after the Run value step succeeded; a failure there returns before the
  // task is touched.
  return delete_task_if_present(runner);
}

Result<bool> is_enabled(platform::CommandRunner& runner) {
  auto present = registry_entry_exists(runner);
  // A failed query or a present Run value decides the answer; only an absent value falls through
  // to the task check.
  if (!present || *present)
    return present;
  return task_exists(runner);
}

}  // namespace plomix::autostart::windows
