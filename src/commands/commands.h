#pragma once
// The command surface: one table, name -> handler. The desktop shell's bridge and the
// command-line companion both dispatch through it; nothing else knows command names.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervisor/state.h"
#include "support/result.h"
#include "support/stop_signal.h"

namespace zun::commands {

// What the shell injects into every command besides the JSON arguments.
struct Context {
  supervisor::SupervisorState& state;
  // Error texts: "Could not locate your home folder." / "Could not locate the zun.velto data folder."
  std::function<Result<std::filesystem::path>()> home_folder;
  std::function<Result<std::filesystem::path>()> data_folder;
  // Requested by a shell that no longer wants the answer: commands that run programs end
  // them and return early. Null: never cancelled.
  const process::StopSignal* cancel = nullptr;
  // Starts the session worker: runs `body` on a new thread, or answers why the system
  // refused one. Null: a detached thread. A front door that winds down when the
  // session ends sets one it can join, so the worker has ended, thread-local state and
  // all, before the process exits.
  std::function<Status(std::function<void()> body)> launch_worker = nullptr;
};

// The context the application and the command-line companion use: platform folders.
Context default_context(supervisor::SupervisorState& state);

// The command ran and succeeded: its record as JSON.
// Records keep their members in declaration order, hence ordered_json.
struct Succeeded {
  nlohmann::ordered_json value;
  // Set instead of `value` by a handler that has the record's compact JSON text at
  // hand already (a snapshot version's kept form): shared, not copied or parsed.
  std::shared_ptr<const std::string> text = nullptr;
};

// The compact JSON text of a success: `text` as it is, otherwise `value` written
// compactly (invalid UTF-8 replaced).
std::string compact_text(const Succeeded& success);
// The command ran and failed: the operation's own message, shown to the user as is.
struct Failed {
  std::string message;
};
// Nothing ran: unknown command name, or arguments missing / of the wrong type.
// The message is the shell's own wording.
struct Rejected {
  std::string message;
};
using Outcome = std::variant<Succeeded, Failed, Rejected>;

Outcome dispatch(std::string_view name, const nlohmann::json& args, Context& context);

// Names in the table, in table order.
std::vector<std::string_view> command_names();

// What a front door needs to know about a command besides its handler.
struct Traits {
  // The page may call it through the window's bridge.
  bool exposed_to_page = true;
  // It waits on git or another program for as long as that takes: a window runs it on
  // a thread of its own and answers later, so the window keeps painting. Such a
  // command shares nothing with the window but the session state.
  bool runs_beside_the_window = false;
  // It speaks to the calling process's own supervisor only (a session of another
  // process is out of its reach).
  bool own_supervisor_only = false;
};
// The traits of a command in the table; nullopt for a name that is not there.
std::optional<Traits> command_traits(std::string_view name);
// The commands a window runs beside itself, in table order.
std::vector<std::string_view> commands_run_beside_the_window();

// ---- Argument reading shared by the handlers -------------------------------
// Each throws ArgumentError, which dispatch turns into Rejected before anything ran.
struct ArgumentError {
  std::string message;
};
const nlohmann::json& require_member(const nlohmann::json& args, std::string_view command, const char* key);
std::string string_arg(const nlohmann::json& args, std::string_view command, const char* key);
// Missing or null reads as nullopt; any other non-string is an ArgumentError.
std::optional<std::string> optional_string_arg(const nlohmann::json& args, std::string_view command,
                                               const char* key);

// ---- Handlers, grouped by the module that implements them ----------------
using HandlerFunction = Outcome(const nlohmann::json& args, Context& context);
using Handler = HandlerFunction*;

// Supervisor commands.
HandlerFunction inspect_zun_supervisor, start_zun_supervisor, recover_zun_supervisor;
// Session journal and agent log commands.
HandlerFunction list_zun_history, read_zun_history, read_agent_log;
// Answers to the questions of issues that ended needing input.
HandlerFunction save_zun_answer, withdraw_zun_answer, list_zun_answers;
// Control at the desk: stopping a session, its live progress, agent readiness.
HandlerFunction stop_zun_supervisor, inspect_zun_progress, check_agent;
// Kept worktrees: listing (sizes found in the background), removal.
HandlerFunction list_kept_worktrees, remove_kept_worktree, remove_kept_worktrees_without_work;
// Checkout, key and integration commands.
HandlerFunction repo_remote, install_agent_integration, inspect_agent_integration, read_agent_key, remove_agent_key;

// The start input's optional agentTimeLimitSeconds: absent or null is no limit; the
// error is the text for any other value that is not a whole number of seconds > 0.
Result<std::optional<std::uint32_t>> read_agent_time_limit(const nlohmann::json& input);
// The start input's optional "checks" and "fixUpPasses" into `into`.
Status read_check_settings(const nlohmann::json& input, supervisor::StartSupervisorInput& into);
// The start input's optional limitWaitHours: absent or null is the default (12 hours),
// 0 fails the issue at the first usage limit (not counted toward the circuit).
Result<std::optional<std::uint32_t>> read_limit_wait_hours(const nlohmann::json& input);
// The start input's optional serviceWaitMinutes: absent or null is the default (30
// minutes), else a whole number of minutes from 0 to 1440.
Result<std::optional<std::uint32_t>> read_service_wait_minutes(const nlohmann::json& input);
// The start input's optional answeredOnly: absent, null or false claims as always;
// true continues the answered issues and ends without a claim.
Result<bool> read_answered_only(const nlohmann::json& input);
// The start input's optional "budget" into `into.budget` (its agent already read); a
// dollar budget is refused for an agent that reports no cost. Written into the input
// rather than answered: libc++ 16's std::expected keeps its has-value flag in the tail
// padding of a value like std::optional<SessionBudget>, and copying that value in
// overwrites the flag.
Status read_budget(const nlohmann::json& input, supervisor::StartSupervisorInput& into);

// In a handler, as ZUN_TRY_LET in a function answering a Result: binds `name` to the
// value of `expr` (a Result), or answers its error as the command's failure.
#define ZUN_OUTCOME_LET(name, expr)                                                         \
  auto name##_outcome_result_ = (expr);                                                     \
  if (!name##_outcome_result_)                                                              \
    return ::zun::commands::Failed{std::move(name##_outcome_result_).error()};              \
  auto name = std::move(*name##_outcome_result_)

// Turns an operation's Result into an Outcome.
template <class T>
Outcome from_result(Result<T> result) {
  if (!result) return Failed{std::move(result.error())};
  return Succeeded{nlohmann::ordered_json(std::move(*result))};
}

}  // namespace zun::commands
