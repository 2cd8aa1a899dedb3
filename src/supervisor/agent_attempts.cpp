/*
 * Runs the agent on one issue, and runs it again when the agent's service, not the work, cut it
 * short. `run` loops: it makes an attempt, sorts the setback, works out when to try again, sleeps
 * in `wait`, then starts over with a note about the earlier attempt. Success, and failure without
 * a setback, go straight back to the caller. The retry counters belong to one call, while the time
 * spent on usage limits is kept in the object, so issues worked through the same object draw on
 * one allowance.
 */
#include "supervisor/agent_attempts.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <variant>

#include "supervisor/item_outcome.h"
#include "support/text.h"

namespace zun::supervisor {
namespace {

using Clock = std::chrono::system_clock;
using json = nlohmann::json;

// Added to a named reset before trying again, and counted against the allowance: with one hour
// allowed, a reset 59 minutes away plans 61 minutes and is not waited for.
constexpr auto kResetSlack = std::chrono::minutes(2);
// The last whole second the clock holds, less a day: a reset named beyond it is none.
constexpr auto kClockEnd =
    std::chrono::floor<std::chrono::seconds>(Clock::time_point::max().time_since_epoch()) - std::chrono::hours(24);
constexpr auto kFirstUnknownWait = std::chrono::minutes(30);
constexpr auto kLongestUnknownWait = std::chrono::hours(2);

std::optional<std::chrono::seconds> fixed_wait_from_environment() {
  const char* value = std::getenv("ZUN_VELTO_LIMIT_WAIT_SECONDS");
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  const unsigned long long seconds = std::strtoull(value, &end, 10);
  // strtoull accepts a minus sign and wraps it round, hence the separate test for one. Text after
  // the digits, or more than a day, also leaves the variable without effect; "0" is valid and
  // means no fixed wait time at all beyond the rerun gap.
  if (*end != '\0' || *value == '-' || seconds > 24ull * 3600) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::string when_words(SetbackKind reason, const std::string& label) {
  return reason == SetbackKind::UsageLimit ? "waiting for the " + label + " usage limit to reset"
                                           : "waiting to run " + label + " again after a temporary error";
}

// localtime_r fills the caller's own struct, so threads formatting times at once do not overwrite
// each other.
std::tm local_tm(Clock::time_point at) {
  const std::time_t t = Clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

WaitSettings WaitSettings::for_session(const StartSupervisorInput& input) {
  WaitSettings settings;
  settings.total_limit_wait = std::chrono::hours(input.limit_wait_hours.value_or(kDefaultLimitWaitHours));
  settings.fixed_wait = fixed_wait_from_environment();
  // Without this, the minimum gap applied in `run` would stretch a shorter fixed wait back to its
  // own length.
  if (settings.fixed_wait && *settings.fixed_wait < settings.min_rerun_gap)
    settings.min_rerun_gap = *settings.fixed_wait;
  return settings;
}

std::optional<Clock::time_point> awaited_reset(const AgentSetback& setback, Clock::time_point now,
                                               std::chrono::seconds longest) {
  if (!setback.resets_at) return std::nullopt;
  // In whole seconds: no sum or difference here comes near the clock's range.
  const auto reset = std::chrono::floor<std::chrono::seconds>(setback.resets_at->time_since_epoch());
  const auto at = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  // A reset less than a minute past still counts: one named 30 s ago gives a wait of about 90 s
  // with the slack. Older ones, ones further off than `longest`, and ones near the clock's end are
  // treated as if no reset had been named.
  if (reset + std::chrono::minutes(1) <= at || reset - at > longest || reset > kClockEnd) return std::nullopt;
  return setback.resets_at;
}

Clock::time_point usage_limit_wait_end(const AgentSetback& setback, Clock::time_point now, int unknown_waits,
                                       std::chrono::seconds longest) {
  if (const auto reset = awaited_reset(setback, now, longest)) return *reset + kResetSlack;
  auto wait = std::chrono::duration_cast<std::chrono::minutes>(kFirstUnknownWait);
  // With no usable reset the waits go 30, 60, 120 and then 120 minutes again, for 0, 1, 2 and 3
  // earlier unknown waits. Stopping at the cap also keeps a large count from overflowing the
  // product.
  for (int i = 0; i < unknown_waits && wait < kLongestUnknownWait; ++i) wait *= 2;
  return now + std::min<std::chrono::minutes>(wait, kLongestUnknownWait);
}

// Retries count from 1: the waits are 5, 10 and 20 minutes, and 20 for any later retry.
std::chrono::minutes temporary_backoff(int retry) { return std::chrono::minutes(5 << std::clamp(retry - 1, 0, 2)); }

std::string local_clock_time(Clock::time_point at, Clock::time_point now) {
  const std::tm when = local_tm(at);
  const std::tm today = local_tm(now);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M", &when);
  std::string out = clock;
  // The year is compared too, since the same day number in another year is a different date.
  if (when.tm_year != today.tm_year || when.tm_yday != today.tm_yday) {
    char month[16];
    std::strftime(month, sizeof month, "%b", &when);
    out += " on " + std::string(month) + " " + std::to_string(when.tm_mday);
  }
  return out;
}

std::string retry_note(SetbackKind reason) {
  const char* cause = reason == SetbackKind::UsageLimit ? "a usage limit" : "a temporary error";
  return std::string("Note: an earlier attempt at this issue was cut short by ") + cause +
         " of the agent's service. Its partial changes are in this worktree: review them and continue from there.";
}

std::string signed_out_message(const std::string& agent) {
  if (agent == "codex")
    return "Codex is no longer signed in, so the ZUN session stopped. Run `codex login` in a terminal to sign in "
           "again, then start a new session.";
  return agent_label(agent) +
         " is no longer signed in, so the ZUN session stopped. Run `claude` once in a terminal and sign in again, "
         "then start a new session.";
}

AgentAttempts::AgentAttempts(SessionDriver& driver, const StartSupervisorInput& input, SharedSnapshot& shared,
                             std::filesystem::path recovery_file, SessionControl* control, WaitSettings settings)
    : driver_(driver),
      input_(input),
      shared_(shared),
      recovery_file_(std::move(recovery_file)),
      control_(control),
      settings_(settings),
      label_(agent_label(input.agent)) {}

IssueAttempts AgentAttempts::limit_stop(const AgentSetback& setback, const std::string& report,
                                        Clock::time_point now) const {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(settings_.total_limit_wait).count();
  const std::string allowance = hours == 0 ? "this session does not wait for usage limits"
                                           : "this session waits at most " + std::to_string(hours) +
                                                 (hours == 1 ? " hour" : " hours") + " in all for usage limits";
  // No upper bound on the distance here, so the message can still name a reset that lies beyond
  // what the session is allowed to wait.
  const auto reset = awaited_reset(setback, now, std::chrono::seconds::max());
  const std::string message =
      reset ? "Stopped at the " + label_ + " usage limit: it resets at " + local_clock_time(*reset, now) +
                  " (local time), and " + allowance + "."
            : "Stopped at the " + label_ + " usage limit: it did not say when it resets, and " + allowance + ".";
  return {AgentOutcome{Failed{report + "\n\n" + message, false, setback}}, "stopped", message};
}

Status AgentAttempts::show_progress(const std::string& run_id, const std::string& message) {
  json body = json::object();
  body["progress"] = message;
  // The service is told first; if that fails, the snapshot keeps its earlier message and the
  // caller gets the error.
  if (Status st = driver_.patch_run(run_id, body); !st) return st;
  shared_.modify([&](SupervisorSnapshot& s) { s.message = message; }, &recovery_file_);
  return {};
}

// Sleeps until `until` in slices, looking for a stop between them. However it ends, the published
// wait is cleared and the driver is told the time actually spent; `error` is set only for Failed,
// when the progress could not be sent.
AgentAttempts::WaitEnd AgentAttempts::wait(SetbackKind reason, Clock::time_point until,
                                           std::optional<Clock::time_point> resets_at, const std::string& message,
                                           const std::string& run_id, std::string& error) {
  const Clock::time_point from = Clock::now();
  if (control_)
    control_->set_wait(SessionWait{std::string(to_string(reason)), label_, from, until, resets_at, message});
  WaitEnd end = WaitEnd::Elapsed;
  if (Status st = show_progress(run_id, message); !st) {
    error = st.error();
    end = WaitEnd::Failed;
  }
  while (end == WaitEnd::Elapsed) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) {
      // A wait with nothing left still sees a stop at this machine.
      if (control_ && control_->stop_request() != StopRequest::None) end = WaitEnd::Stopped;
      break;
    }
    // Rounded up, so a remainder under a millisecond sleeps for one instead of spinning on empty
    // slices.
    const auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(left), settings_.stop_poll);
    // Without a control the comma expression just sleeps and yields false, leaving the driver's
    // answer as the only source of a stop.
    if (control_ ? control_->wait_for_stop(slice) : (std::this_thread::sleep_for(slice), false)) {
      end = WaitEnd::Stopped;
      break;
    }
    // A stop from the phone; an unanswered question is asked again after the next slice.
    if (const Result<bool> asked = driver_.stop_requested(); asked && *asked) end = WaitEnd::Stopped;
  }
  if (control_) control_->set_wait(std::nullopt);
  driver_.waited(AgentWait{reason, from, Clock::now(), end == WaitEnd::Stopped});
  return end;
}

// A first attempt uses the plain or the continuing call; any later one goes through
// run_agent_again. The continuation is repeated ahead of the note, so a rerun does not lose it.
Result<AgentOutcome> AgentAttempts::run_once(const AgentCommand& command, const std::filesystem::path& worktree,
                                             const ClaimedIssue& issue, const std::string& continuation,
                                             std::optional<SetbackKind> previous) {
  if (previous) {
    const std::string note = retry_note(*previous);
    return driver_.run_agent_again(input_.agent, command, worktree, issue,
                                   continuation.empty() ? note : continuation + "\n\n" + note);
  }
  if (continuation.empty()) return driver_.run_agent(input_.agent, command, worktree, issue);
  return driver_.continue_agent(input_.agent, command, worktree, issue, continuation);
}

IssueAttempts AgentAttempts::run(const AgentCommand& command, const std::filesystem::path& worktree,
                                 const ClaimedIssue& issue, const std::string& run_id,
                                 const std::string& continuation) {
  int temporary_retries = 0;
  int unknown_waits = 0;
  int limit_runs = 0;  // the runs that ended on a usage limit
  std::optional<SetbackKind> previous;
  for (;;) {
    Result<AgentOutcome> outcome = run_once(command, worktree, issue, continuation, previous);
    if (!outcome) return {std::move(outcome)};
    const Failed* failed = std::get_if<Failed>(&*outcome);
    if (!failed || !failed->setback) return {std::move(outcome)};
    const AgentSetback setback = *failed->setback;
    const std::string report = failed->report;
    const auto now = Clock::now();  // the run's end

    if (setback.kind == SetbackKind::SignedOut) {
      const std::string message = signed_out_message(input_.agent);
      return {AgentOutcome{Failed{report + "\n\n" + message, false, setback}}, "failed", message};
    }

    Clock::time_point until;
    std::chrono::seconds planned{0};
    std::optional<Clock::time_point> awaited;  // a usage limit's named reset, when it is waited for
    if (setback.kind == SetbackKind::Temporary) {
      // The limit counts retries, so the agent may run kTemporaryRetries + 1 times on temporary
      // errors, the total that the wait message shows. A usage limit in between does not reset the
      // count.
      if (temporary_retries >= kTemporaryRetries) return {std::move(outcome)};
      ++temporary_retries;
      planned = temporary_backoff(temporary_retries);
      until = now + settings_.fixed_wait.value_or(planned);
    } else {
      if (settings_.total_limit_wait <= std::chrono::seconds::zero()) return limit_stop(setback, report, now);
      // The run that just ended is counted first, so the last permitted one returns here without
      // another wait.
      if (++limit_runs >= kUsageLimitRuns) {
        const std::string message = label_ + " was still at its usage limit after " +
                                    std::to_string(kUsageLimitRuns) + " tries.";
        return {AgentOutcome{Failed{message + "\n\n" + report, true, setback}}};
      }
      awaited = awaited_reset(setback, now, settings_.total_limit_wait);
      const Clock::time_point reset_end = usage_limit_wait_end(setback, now, unknown_waits, settings_.total_limit_wait);
      // Raised after the wait end was computed, so the first unknown wait is the shortest. Waits
      // for a named reset do not lengthen later unknown ones.
      if (!awaited) ++unknown_waits;
      planned = std::chrono::ceil<std::chrono::seconds>(reset_end - now);
      // The whole wait must fit in what is left: with 3 hours allowed and 2 used, 60 minutes is
      // accepted and 62 stops the session before any of it is slept.
      if (limit_waited_ + planned > settings_.total_limit_wait) return limit_stop(setback, report, now);
      until = settings_.fixed_wait ? now + *settings_.fixed_wait : reset_end;
    }
    // However short the wait, the next run starts no sooner than this after the last one ended.
    until = std::max(until, now + settings_.min_rerun_gap);

    std::string message;
    if (setback.kind == SetbackKind::Temporary)
      message = label_ + " met a temporary error of its service; trying again at " + local_clock_time(until, now) +
                " (local time), attempt " + std::to_string(temporary_retries + 1) + " of " +
                std::to_string(kTemporaryRetries + 1) + ".";
    else if (awaited)
      message = "Waiting for the " + label_ + " usage limit to reset at " +
                local_clock_time(*awaited + kResetSlack, now) + " (local time)";
    else
      message = "Waiting for the " + label_ + " usage limit to reset; trying again at " +
                local_clock_time(until, now) + " (local time)";

    std::string error;
    const WaitEnd end = wait(setback.kind, until, awaited, message, run_id, error);
    if (end == WaitEnd::Failed) return {fail(error)};
    if (end == WaitEnd::Stopped) {
      // A stop at this machine opens the report as every issue the user stopped here
      // does, so that the issue is listed as stopped.
      const bool here = control_ && control_->stop_request() != StopRequest::None;
      const std::string opening = here ? std::string(kStoppedByUserOpening) + label_ + " finished, while "
                                       : "A stop was requested while ";
      return {AgentOutcome{Failed{opening + when_words(setback.kind, label_) + ". Its worktree was kept as it was.\n\n" +
                                      report,
                                  false, setback}}};
    }
    // Charged only for a wait that ran to its end, and with the planned length even when a fixed
    // wait replaced it, so the allowance runs down the same way in both cases.
    if (setback.kind == SetbackKind::UsageLimit) limit_waited_ += planned;
    if (Status st = show_progress(run_id, label_ + " is working in an isolated worktree\u2026"); !st)
      return {fail(st.error())};
    // show_progress has just put the general wording in the snapshot as well; this replaces it
    // there with one that names the issue.
    shared_.modify([&](SupervisorSnapshot& s) { s.message = label_ + " is working on " + issue.issue_id; },
                   &recovery_file_);
    previous = setback.kind;
  }
}

}  // namespace zun::supervisor
