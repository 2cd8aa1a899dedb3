/*
 * Keeps a session's stop request and its progress for several threads. The setters change
 * progress_ under mutex_ and call changed() only once the lock is released; progress() copies the
 * whole under the same lock. The stop level is held apart in stop_, changed by
 * compare-and-exchange, with stop_mutex_ and stop_raised_ serving only those who wait for it.
 */
#include "supervisor/session_control.h"

#include <ctime>
#include <utility>

namespace zun::supervisor {

std::optional<StopRequest> parse_stop_request(std::string_view text) {
  if (text == "after-issue") return StopRequest::AfterIssue;
  if (text == "now") return StopRequest::Now;
  return std::nullopt;
}

std::string_view to_string(StopRequest request) {
  switch (request) {
    case StopRequest::AfterIssue: return "after-issue";
    case StopRequest::Now: return "now";
    case StopRequest::None: break;
  }
  return "none";
}

std::string_view to_string(Step step) {
  switch (step) {
    case Step::Preparing: return "preparing";
    case Step::Agent: return "agent";
    case Step::Finalising: break;
  }
  return "finalising";
}

SessionControl::SessionControl(std::string session_id, std::optional<std::uint32_t> agent_time_limit_seconds,
                               std::chrono::system_clock::time_point started_at) {
  progress_.session_id = std::move(session_id);
  progress_.session_started_at = started_at;
  progress_.agent_time_limit_seconds = agent_time_limit_seconds;
}

// The level only rises, compared by the enum's numeric values: asking for AfterIssue when Now is
// already set changes nothing and does not call changed().
void SessionControl::request_stop(StopRequest request) {
  int current = stop_.load();
  // A failed exchange loads the present value into `current`, so each round compares with what
  // another thread may just have stored.
  while (current < static_cast<int>(request) && !stop_.compare_exchange_weak(current, static_cast<int>(request))) {
  }
  // After a successful exchange `current` still holds the old, lower level; if the loop ended
  // because the level was already reached, it does not. That tells whether this call made the
  // change.
  const bool raised = current < static_cast<int>(request);
  if (request == StopRequest::Now) stop_now_.request();
  {
    // Taken so that a waiter between its check and its sleep cannot miss the change.
    std::lock_guard lock(stop_mutex_);
  }
  stop_raised_.notify_all();
  if (raised) changed();
}

bool SessionControl::wait_for_stop(std::chrono::milliseconds duration, StopRequest at_least) const {
  std::unique_lock lock(stop_mutex_);
  // Returns the condition's value, so a stop already requested ends the wait at once, and a
  // wake-up for a request below `at_least` goes back to sleep for the time left.
  return stop_raised_.wait_for(lock, duration, [this, at_least] {
    return static_cast<int>(stop_request()) >= static_cast<int>(at_least);
  });
}

void SessionControl::set_outage(std::optional<ServiceOutageProgress> outage) {
  {
    std::lock_guard lock(mutex_);
    progress_.outage = std::move(outage);
  }
  changed();
}

void SessionControl::set_wait(std::optional<SessionWait> wait) {
  {
    std::lock_guard lock(mutex_);
    progress_.wait = std::move(wait);
  }
  changed();
}

// Clears what the previous issue left, so its actions, usage and check never show under the new
// title. Outage, wait, budget, spending and notice are not reset here.
void SessionControl::issue_claimed(std::string issue_id, std::string title, std::chrono::system_clock::time_point at) {
  {
    std::lock_guard lock(mutex_);
    progress_.step = Step::Preparing;
    progress_.issue_id = std::move(issue_id);
    progress_.issue_title = std::move(title);
    progress_.issue_started_at = at;
    progress_.actions.clear();
    progress_.usage.reset();
    progress_.checking.reset();
    progress_.fix_up_pass.reset();
  }
  changed();
}

void SessionControl::step(Step step) {
  {
    std::lock_guard lock(mutex_);
    progress_.step = step;
  }
  changed();
}

void SessionControl::issue_settled() {
  {
    std::lock_guard lock(mutex_);
    progress_.step.reset();
    progress_.issue_id.reset();
    progress_.issue_title.reset();
    progress_.issue_started_at.reset();
    progress_.actions.clear();
    progress_.usage.reset();
    progress_.checking.reset();
    progress_.fix_up_pass.reset();
  }
  changed();
}

void SessionControl::agent_activity(std::vector<std::string> actions, std::optional<std::string> usage) {
  {
    std::lock_guard lock(mutex_);
    // An unchanged report returns before changed(), so repeated identical ones announce nothing.
    if (progress_.actions == actions && progress_.usage == usage) return;
    progress_.actions = std::move(actions);
    progress_.usage = std::move(usage);
  }
  changed();
}

// Alters no field of progress_; it only passes on that something is new.
void SessionControl::output_written() { changed(); }

void SessionControl::checking(std::optional<std::string> command) {
  {
    std::lock_guard lock(mutex_);
    // An empty optional takes the shown command down again.
    progress_.checking = std::move(command);
  }
  changed();
}

void SessionControl::fix_up_pass(std::uint32_t pass) {
  {
    std::lock_guard lock(mutex_);
    progress_.fix_up_pass = pass;
  }
  changed();
}

void SessionControl::set_budget(std::optional<SessionBudget> budget) {
  {
    std::lock_guard lock(mutex_);
    progress_.budget = std::move(budget);
  }
  changed();
}

void SessionControl::set_spent(RunUsage spent) {
  {
    std::lock_guard lock(mutex_);
    if (progress_.spent == spent) return;
    progress_.spent = std::move(spent);
  }
  changed();
}

void SessionControl::set_notice(std::string notice) {
  {
    std::lock_guard lock(mutex_);
    progress_.notice = std::move(notice);
  }
  changed();
}

SessionProgress SessionControl::progress() const {
  SessionProgress copy;
  {
    std::lock_guard lock(mutex_);
    copy = progress_;
  }
  // Read from the stop level itself, since progress_ is not updated by request_stop; it may be
  // newer than the rest of the copy.
  copy.stop = stop_request();
  return copy;
}

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

}  // namespace zun::supervisor
