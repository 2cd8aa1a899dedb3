#pragma once
// The runs of the agent on one issue: when a run ends on a usage limit or a temporary
// error of the agent's service, the issue waits (for the limit's reset, or a back-off)
// and the agent runs again in the same worktree, at most kUsageLimitRuns runs ending on
// a usage limit; a lost sign-in ends the session.
// Waits end early on any stop: at this machine (SessionControl) or from the phone
// (the driver's stop_requested, asked at least once a minute).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "supervisor/session_control.h"
#include "supervisor/session_driver.h"
#include "supervisor/snapshot.h"
#include "supervisor/state.h"

namespace zun::supervisor {

inline constexpr std::uint32_t kDefaultLimitWaitHours = 12;
inline constexpr int kTemporaryRetries = 3;
// Runs of one issue that may end on a usage limit; the last of them fails the issue,
// counted toward the circuit.
inline constexpr int kUsageLimitRuns = 6;

struct WaitSettings {
  // All usage-limit waits of the session together; zero: an issue fails at its first
  // usage limit, uncounted, and the session stops.
  std::chrono::seconds total_limit_wait = std::chrono::hours(kDefaultLimitWaitHours);
  // Replaces every computed wait when set (ZUN_VELTO_LIMIT_WAIT_SECONDS, for tests).
  std::optional<std::chrono::seconds> fixed_wait = std::nullopt;
  // No further run starts sooner than this after the last one ended, whatever the
  // wait (a fixed one included). for_session makes it 1 minute, or the fixed wait when
  // that is shorter.
  std::chrono::seconds min_rerun_gap = std::chrono::minutes(1);
  // How often a wait asks the service whether a stop was requested.
  std::chrono::milliseconds stop_poll = std::chrono::minutes(1);

  // From the start input and the environment.
  static WaitSettings for_session(const StartSupervisorInput& input);
};

// The reset the agent named when the session can wait for it: not over yet (its
// minute still running, clock times being cut to the minute) and at most `longest`
// ahead. A reset already past (a stale text, a wrong clock) or further off is as
// good as none.
std::optional<std::chrono::system_clock::time_point> awaited_reset(const AgentSetback& setback,
                                                                   std::chrono::system_clock::time_point now,
                                                                   std::chrono::seconds longest);

// After a usage limit: the awaited reset plus 2 minutes; without one, 30 minutes
// doubling with each such wait of the issue, at most 2 hours. `unknown_waits` counts
// the earlier ones; `longest` is the session's whole allowance.
std::chrono::system_clock::time_point usage_limit_wait_end(const AgentSetback& setback,
                                                           std::chrono::system_clock::time_point now,
                                                           int unknown_waits, std::chrono::seconds longest);
// Before the 1st, 2nd and 3rd further attempt after a temporary error: 5, 10, 20 minutes.
std::chrono::minutes temporary_backoff(int retry);

// "16:17" or, when not today, "16:17 on Dec 18", in this machine's local time.
std::string local_clock_time(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now);

// What the note after the prompt says on a further attempt.
std::string retry_note(SetbackKind reason);

// The session's text when its agent is no longer signed in.
std::string signed_out_message(const std::string& agent);

struct IssueAttempts {
  Result<AgentOutcome> outcome;  // what the issue ends with
  // Set when the session must end after this issue is reported: "stopped" with
  // `end_message` (the usage-limit waits are used up), or "failed" (signed out).
  std::optional<std::string> end_phase = std::nullopt;
  std::string end_message = {};
};

class AgentAttempts {
 public:
  AgentAttempts(SessionDriver& driver, const StartSupervisorInput& input, SharedSnapshot& shared,
                std::filesystem::path recovery_file, SessionControl* control, WaitSettings settings);

  // `continuation`, when not empty, follows the prompt of every run (a continued
  // issue's section), before a further attempt's note.
  IssueAttempts run(const AgentCommand& command, const std::filesystem::path& worktree, const ClaimedIssue& issue,
                    const std::string& run_id, const std::string& continuation = {});

  std::chrono::seconds limit_waited() const { return limit_waited_; }

 private:
  enum class WaitEnd { Elapsed, Stopped, Failed };
  // Shows the wait, waits, and takes it down again.
  WaitEnd wait(SetbackKind reason, std::chrono::system_clock::time_point until,
               std::optional<std::chrono::system_clock::time_point> resets_at, const std::string& message,
               const std::string& run_id, std::string& error);
  Status show_progress(const std::string& run_id, const std::string& message);
  // One run: the first (a continued issue's with its section), or a further one after
  // `previous`, with its note.
  Result<AgentOutcome> run_once(const AgentCommand& command, const std::filesystem::path& worktree,
                                const ClaimedIssue& issue, const std::string& continuation,
                                std::optional<SetbackKind> previous);
  // The issue failed uncounted and the session to stop: no usage-limit wait is allowed
  // (any more).
  IssueAttempts limit_stop(const AgentSetback& setback, const std::string& report,
                           std::chrono::system_clock::time_point now) const;

  SessionDriver& driver_;
  const StartSupervisorInput& input_;
  SharedSnapshot& shared_;
  std::filesystem::path recovery_file_;
  SessionControl* control_;
  WaitSettings settings_;
  std::string label_;
  std::chrono::seconds limit_waited_{0};  // usage-limit waits of the whole session
};

}  // namespace zun::supervisor
