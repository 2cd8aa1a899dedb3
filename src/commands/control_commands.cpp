// Control at the desk: stopping the running session from this machine, its live
// progress, and whether an agent could run a session now.
#include <limits>

#include "commands/commands.h"
#include "driver/agent_readiness.h"
#include "supervisor/session_control.h"
#include "support/text.h"
#include "support/platform.h"

namespace zun::commands {
namespace {

constexpr std::string_view kStop = "stop_zun_supervisor";
constexpr std::string_view kCheck = "check_agent";

// Writes a missing value as an explicit null, so the member stays in the record and its readers
// can count on the key.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_time(const std::optional<std::chrono::system_clock::time_point>& at) {
  return at ? nlohmann::ordered_json(supervisor::utc_timestamp(*at)) : nlohmann::ordered_json(nullptr);
}

// The running session's control, or null when no session runs in this process.
std::shared_ptr<supervisor::SessionControl> running_control(const Context& context) {
  // The phase is tested first, so callers get null for a session that is not running. The shared
  // pointer keeps the control alive while a caller uses it, even if the session ends in the
  // meantime.
  if (context.state.inspect()->phase != "running") return nullptr;
  return context.state.control();
}

}  // namespace

// Absent and null both give a success holding nullopt, which is different from the failure given
// for a bad value.
Result<std::optional<std::uint32_t>> read_agent_time_limit(const nlohmann::json& input) {
  const auto it = input.find("agentTimeLimitSeconds");
  if (it == input.end() || it->is_null()) return std::optional<std::uint32_t>();
  // The sign is tested before the value is read as unsigned, since -5 would otherwise turn into a
  // huge number. An unsigned 0 passes this line and is refused by the next, as is 4294967296,
  // while 90.0 is a floating value and fails here. What remains fits the 32-bit cast below.
  const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() > 0);
  if (!whole || it->get<std::uint64_t>() == 0 || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return fail(
        "The agent time limit must be a whole number of seconds from 1 to 4294967295, or null for no limit.");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
}

// The word in `when` is checked before the session is looked for, so a wrong word is Rejected even
// when nothing runs, while a right one without a session is Failed.
Outcome stop_zun_supervisor(const nlohmann::json& args, Context& context) {
  const auto when = supervisor::parse_stop_request(string_arg(args, kStop, "when"));
  if (!when)
    throw ArgumentError{"invalid arguments for command " + std::string(kStop) +
                        ": key when must be \"after-issue\" or \"now\""};
  auto control = running_control(context);
  if (!control) return Failed{"No ZUN session is running on " + std::string(platform::kThisMachine) + "."};
  control->request_stop(*when);
  // The state is inspected again after the request, so the answer is not the earlier snapshot that
  // running_control looked at. Parsing its compact text into ordered_json keeps the members in
  // order.
  return Succeeded{nlohmann::ordered_json::parse(supervisor::to_compact_json(*context.state.inspect()))};
}

// Answers with the same nine members whether or not a session runs, and adds others only when they
// have something to say. Having no session is a success with nulls, not a failure, so it can be
// polled at any time.
Outcome inspect_zun_progress(const nlohmann::json&, Context& context) {
  nlohmann::ordered_json out;
  auto control = running_control(context);
  if (!control) {
    // This list has to match the members set unconditionally below. A key added to only one of the
    // two places would come and go with the session.
    for (const char* key : {"sessionId", "step", "issueId", "issueTitle", "issueStartedAt", "sessionStartedAt",
                            "agentTimeLimitSeconds", "stopRequested", "notice"})
      out[key] = nullptr;
    return Succeeded{std::move(out)};
  }
  // Everything below is read from this one value, so the members of an answer belong to the same
  // call of progress().
  const supervisor::SessionProgress progress = control->progress();
  out["sessionId"] = progress.session_id;
  out["step"] = progress.step ? nlohmann::ordered_json(std::string(supervisor::to_string(*progress.step)))
                              : nlohmann::ordered_json(nullptr);
  out["issueId"] = optional_text(progress.issue_id);
  out["issueTitle"] = optional_text(progress.issue_title);
  out["issueStartedAt"] = optional_time(progress.issue_started_at);
  out["sessionStartedAt"] = supervisor::utc_timestamp(progress.session_started_at);
  out["agentTimeLimitSeconds"] = progress.agent_time_limit_seconds
                                     ? nlohmann::ordered_json(*progress.agent_time_limit_seconds)
                                     : nlohmann::ordered_json(nullptr);
  // No stop request is written as null, not as the text for None.
  out["stopRequested"] = progress.stop == supervisor::StopRequest::None
                             ? nlohmann::ordered_json(nullptr)
                             : nlohmann::ordered_json(std::string(supervisor::to_string(progress.stop)));
  out["notice"] = optional_text(progress.notice);
  // Members only while there is something to tell: otherwise the answer is as it always was.
  if (!progress.actions.empty()) out["actions"] = progress.actions;
  if (progress.usage) out["usage"] = *progress.usage;
  if (progress.checking) out["checking"] = *progress.checking;
  if (progress.fix_up_pass) out["fixUpPass"] = *progress.fix_up_pass;
  // `budget` holds only the measure that was set, while `spent` has both keys, with null for what
  // is not reported. A budget of 500000 tokens with 120000 used and no cost known gives {"tokens":
  // 500000} and {"tokens": 120000, "usd": null}.
  if (progress.budget) {
    nlohmann::ordered_json budget = nlohmann::ordered_json::object();
    if (progress.budget->tokens) budget["tokens"] = *progress.budget->tokens;
    if (progress.budget->usd) budget["usd"] = *progress.budget->usd;
    out["budget"] = std::move(budget);
    // What the session has used of it, in the budget's measures, as far as reported.
    nlohmann::ordered_json spent = nlohmann::ordered_json::object();
    const auto tokens = progress.spent.tokens();
    spent["tokens"] = tokens ? nlohmann::ordered_json(*tokens) : nlohmann::ordered_json(nullptr);
    spent["usd"] = progress.spent.cost_usd ? nlohmann::ordered_json(*progress.spent.cost_usd)
                                           : nlohmann::ordered_json(nullptr);
    out["spent"] = std::move(spent);
  }
  // Only while the issue waits for the agent's service.
  if (progress.wait) {
    nlohmann::ordered_json wait;
    wait["reason"] = progress.wait->reason;
    wait["agent"] = progress.wait->agent;
    wait["since"] = supervisor::utc_timestamp(progress.wait->since);
    wait["until"] = supervisor::utc_timestamp(progress.wait->until);
    // Unlike `since` and `until`, this time may be unknown, and then it is null.
    wait["resetsAt"] = optional_time(progress.wait->resets_at);
    wait["message"] = progress.wait->message;
    out["wait"] = std::move(wait);
  }
  // Only while the session's requests wait for the zun.velto service.
  if (progress.outage) {
    nlohmann::ordered_json outage;
    outage["since"] = supervisor::utc_timestamp(progress.outage->since);
    outage["retryAt"] = supervisor::utc_timestamp(progress.outage->retry_at);
    outage["lastError"] = progress.outage->last_error;
    outage["repeated"] = progress.outage->repeated;
    outage["message"] = progress.outage->message;
    out["outage"] = std::move(outage);
  }
  return Succeeded{std::move(out)};
}

// A missing or non-string agent is Rejected, but a string other than the two known names is
// Failed, so its text reaches the user as the command's own message.
Outcome check_agent(const nlohmann::json& args, Context& context) {
  const std::string agent = string_arg(args, kCheck, "agent");
  if (agent != "claude" && agent != "codex") return Failed{"Choose Claude Code or Codex."};
  auto env = driver::PreflightEnvironment::current();
  // Passes the front door's stop signal on to the readiness check. It may be null, which means the
  // check is never cancelled.
  env.cancel = context.cancel;
  const driver::AgentReadiness readiness = driver::check_agent_with(agent, env);
  nlohmann::ordered_json out;
  out["ready"] = readiness.ready;
  out["message"] = optional_text(readiness.message);
  // A path is made of raw bytes that need not be UTF-8, while JSON text must be, so bytes that do
  // not fit are converted with loss. The result is meant for showing and may differ from the real
  // path.
  out["program"] = readiness.program ? nlohmann::ordered_json(text::from_utf8_lossy(readiness.program->native()))
                                     : nlohmann::ordered_json(nullptr);
  if (readiness.detail) out["detail"] = *readiness.detail;
  // Written only when false, so a reader must take a missing `runnable` as true.
  if (!readiness.runnable) out["runnable"] = false;
  return Succeeded{std::move(out)};
}

}  // namespace zun::commands
