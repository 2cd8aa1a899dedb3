/*
 * Turns the JSON arguments of the supervisor commands into session calls, and their results into
 * an Outcome. Starting reads the required keys first and the options second, then puts the
 * context's data folder in place of the caller's state folder before the session begins. Starting
 * and recovering pass their result through one converter, which yields the snapshot as JSON or the
 * error as Failed. Inspecting shares the text the current snapshot already keeps. Wrongly shaped
 * arguments throw ArgumentError, while options that do not read come back as Failed.
 */
#include "commands/commands.h"
#include "session/session_start.h"
#include "support/text.h"

namespace zun::commands {
namespace {

constexpr std::string_view kStart = "start_zun_supervisor";
constexpr std::string_view kRecover = "recover_zun_supervisor";

// Goes through the compact text and parses it back; ordered_json keeps the members in the order of
// that text, where plain json would sort them.
nlohmann::ordered_json snapshot_json(const supervisor::SupervisorSnapshot& snapshot) {
  return nlohmann::ordered_json::parse(supervisor::to_compact_json(snapshot));
}

Outcome from_snapshot(Result<supervisor::SupervisorSnapshot> result) {
  if (!result) return Failed{std::move(result.error())};
  return Succeeded{snapshot_json(*result)};
}

// Reads `input` as a StartSupervisorInput. Keys are checked in the order sessionId,
// agent, apiUrl, apiKey, workspaces; the first missing or ill-typed one is reported.
supervisor::StartSupervisorInput read_start_input(const nlohmann::json& args) {
  const nlohmann::json& input = require_member(args, kStart, "input");
  if (!input.is_object())
    throw ArgumentError{"invalid arguments for command " + std::string(kStart) + ": key input must be an object"};

  supervisor::StartSupervisorInput result;
  result.session_id = string_arg(input, kStart, "sessionId");
  result.agent = string_arg(input, kStart, "agent");
  result.api_url = string_arg(input, kStart, "apiUrl");
  result.api_key = string_arg(input, kStart, "apiKey");
  const nlohmann::json& workspaces = require_member(input, kStart, "workspaces");
  if (!workspaces.is_object())
    throw ArgumentError{"invalid arguments for command " + std::string(kStart) +
                        ": key workspaces must be an object of strings"};
  for (const auto& [repo, path] : workspaces.items()) {
    if (!path.is_string())
      throw ArgumentError{"invalid arguments for command " + std::string(kStart) + ": workspaces value for " + repo +
                          " must be a string"};
    result.workspaces[repo] = path.get<std::string>();
  }
  // An absent stateDir becomes an empty string; start_zun_supervisor overwrites the field either
  // way.
  result.state_dir = optional_string_arg(input, kStart, "stateDir").value_or("");
  return result;
}

// The start input's optional members into `input`, in this order; the first that does
// not read is the error.
Status read_start_options(const nlohmann::json& start, supervisor::StartSupervisorInput& input) {
  // A failure leaves the options read before it in `input`, so the caller must drop `input` on
  // error, as start_zun_supervisor does by returning.
  ZUN_TRY_LET(time_limit, read_agent_time_limit(start));
  input.agent_time_limit_seconds = time_limit;
  ZUN_TRY(read_check_settings(start, input));
  ZUN_TRY_LET(limit_wait, read_limit_wait_hours(start));
  input.limit_wait_hours = limit_wait;
  ZUN_TRY_LET(service_wait, read_service_wait_minutes(start));
  input.service_wait_minutes = service_wait;
  ZUN_TRY(read_budget(start, input));
  ZUN_TRY_LET(answered_only, read_answered_only(start));
  input.answered_only = answered_only;
  return {};
}

}  // namespace

Outcome inspect_zun_supervisor(const nlohmann::json&, Context& context) {
  // The current version's kept compact form: an unchanged snapshot is not written again.
  supervisor::SnapshotRef version = context.state.inspect();
  const std::string& text = version->compact_json();
  // This shared_ptr shares ownership with the snapshot but points at its text, so the snapshot
  // lives as long as the answer holds the string. Moving `version` does not move the snapshot, and
  // `text` stays valid.
  return Succeeded{nullptr, std::shared_ptr<const std::string>(std::move(version), &text)};
}

Outcome start_zun_supervisor(const nlohmann::json& args, Context& context) {
  supervisor::StartSupervisorInput input = read_start_input(args);
  // `at` finds the key because read_start_input has already required an object there.
  if (Status st = read_start_options(args.at("input"), input); !st) return Failed{std::move(st.error())};
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  // Whatever the caller sent as stateDir, the session lives in the data folder.
  input.state_dir = text::from_utf8_lossy(data_folder.native());
  if (context.launch_worker)
    return from_snapshot(session::start_session(context.state, std::move(input), context.launch_worker));
  return from_snapshot(session::start(context.state, std::move(input)));
}

Outcome recover_zun_supervisor(const nlohmann::json& args, Context& context) {
  const std::string api_url = string_arg(args, kRecover, "apiUrl");
  const std::string api_key = string_arg(args, kRecover, "apiKey");
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  return from_snapshot(session::recover(context.state, data_folder, api_url, api_key));
}

}  // namespace zun::commands
