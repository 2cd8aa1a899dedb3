#pragma once
// What the person at this machine can do to a running session, and what it can see
// of it beyond the snapshot: a stop request, and the live progress of the current
// issue. One object per session, shared by SupervisorState and the session worker.
// Lives in memory only: never part of the snapshot or the recovery file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/run_figures.h"
#include "supervisor/session_budget.h"
#include "support/stop_signal.h"

namespace zun::supervisor {

enum class StopRequest { None, AfterIssue, Now };
// "after-issue", "now"; nullopt for any other text.
std::optional<StopRequest> parse_stop_request(std::string_view text);
std::string_view to_string(StopRequest request);  // "none", "after-issue", "now"

enum class Step { Preparing, Agent, Finalising };
std::string_view to_string(Step step);  // "preparing", "agent", "finalising"

// A wait of the current issue for the agent's service: a usage limit to reset, or
// the pause before running the agent again after a temporary error.
struct SessionWait {
  std::string reason;  // "usage_limit" or "temporary"
  std::string agent;   // the agent label
  std::chrono::system_clock::time_point since;
  std::chrono::system_clock::time_point until;  // when the agent runs again
  std::optional<std::chrono::system_clock::time_point> resets_at;  // as the agent named it
  std::string message;                                              // the progress text
};

// A wait of the session's requests for the zun.velto service to answer again.
struct ServiceOutageProgress {
  std::chrono::system_clock::time_point since;     // the first request that got no answer
  std::chrono::system_clock::time_point retry_at;  // the next try
  std::string last_error;
  std::uint32_t repeated = 0;  // tries sent again so far in this outage
  std::string message;         // "zun.velto is out of reach since 03:12 — trying again in 40 s"
};

struct SessionProgress {
  std::string session_id;
  std::optional<Step> step;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_title;
  std::optional<std::chrono::system_clock::time_point> issue_started_at;
  std::chrono::system_clock::time_point session_started_at;
  std::optional<std::uint32_t> agent_time_limit_seconds;
  StopRequest stop = StopRequest::None;
  std::optional<std::string> notice;
  // The current issue's agent: its recent actions (newest last) and its usage so far
  // as one line; the check command while checks run.
  std::vector<std::string> actions;
  std::optional<std::string> usage;
  std::optional<std::string> checking;
  // The fix-up pass the agent works on after a failed check (1, 2, …); nullopt on
  // the issue's first run.
  std::optional<std::uint32_t> fix_up_pass;
  // The session's budget, and what its agent runs have used so far (the running one
  // included) as far as they reported it.
  std::optional<SessionBudget> budget;
  RunUsage spent;
  std::optional<SessionWait> wait;
  std::optional<ServiceOutageProgress> outage;
};

class SessionControl {
 public:
  SessionControl(std::string session_id, std::optional<std::uint32_t> agent_time_limit_seconds,
                 std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now());

  // Raises the request; a weaker one than the request in force changes nothing.
  void request_stop(StopRequest request);
  StopRequest stop_request() const { return static_cast<StopRequest>(stop_.load()); }
  // Requested once "now" was requested: the agent run's cancel request.
  const process::StopSignal& stop_now() const { return stop_now_; }

  // Progress, written by the session worker.
  void issue_claimed(std::string issue_id, std::string title,
                     std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
  void step(Step step);
  void issue_settled();  // between issues: no step, no current issue
  void set_notice(std::string notice);
  void agent_activity(std::vector<std::string> actions, std::optional<std::string> usage);
  void checking(std::optional<std::string> command);
  void fix_up_pass(std::uint32_t pass);
  void set_budget(std::optional<SessionBudget> budget);
  void set_spent(RunUsage spent);
  void set_wait(std::optional<SessionWait> wait);
  void set_outage(std::optional<ServiceOutageProgress> outage);
  // The current agent's log grew: nothing here changes, but the listener is told.
  void output_written();

  // Called, on the thread that made it, after every change of what progress()
  // answers or of the stop request (agent activity equal to the last is not told), and
  // after output_written. It must return quickly and must not use this object. Set
  // before the control is shared with another thread; nullptr: nobody is told.
  void on_change(std::function<void()> listener) { listener_ = std::move(listener); }

  // Blocks for `duration`, or until a stop is requested if that comes first.
  // True when a stop is in force.
  bool wait_for_stop(std::chrono::milliseconds duration) const {
    return wait_for_stop(duration, StopRequest::AfterIssue);
  }
  // The same for a stop at least as strong as `at_least`.
  bool wait_for_stop(std::chrono::milliseconds duration, StopRequest at_least) const;

  SessionProgress progress() const;

 private:
  void changed() const {
    if (listener_) listener_();
  }

  std::function<void()> listener_;
  std::atomic<int> stop_{static_cast<int>(StopRequest::None)};
  process::StopSignal stop_now_;
  // Guards the progress texts only; never held across anything but a copy. A lock of
  // its own so that progress updates never wait on the snapshot's file writes.
  mutable std::mutex mutex_;
  SessionProgress progress_;
  // Wakes wait_for_stop; its own lock so that a stop never waits on a progress copy.
  mutable std::mutex stop_mutex_;
  mutable std::condition_variable stop_raised_;
};

// "2026-12-15T08:03:12Z"
std::string utc_timestamp(std::chrono::system_clock::time_point at);

}  // namespace zun::supervisor
