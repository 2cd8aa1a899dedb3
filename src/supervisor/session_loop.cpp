#include "supervisor/session_loop.h"

#include <system_error>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "supervisor/agent_attempts.h"
#include "supervisor/names.h"
#include "support/text.h"
#include "support/platform.h"

namespace zun::supervisor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json run_report(const std::string& report, const char* status) {
  json body = json::object();
  body["report"] = report;
  body["status"] = status;
  return body;
}

json progress_update(const std::string& progress) {
  json body = json::object();
  body["progress"] = progress;
  return body;
}

}  // namespace

std::string agent_label(std::string_view agent) { return agent == "claude" ? "Claude Code" : "Codex"; }

Status sync_counts(SessionDriver& driver, const std::string& session_id, SharedSnapshot& shared) {
  const SupervisorSnapshot snapshot = shared.copy();
  json body = json::object();
  body["completed_count"] = snapshot.completed_count;
  body["current_run_id"] = nullptr;
  body["failed_count"] = snapshot.failed_count;
  body["needs_input_count"] = snapshot.needs_input_count;
  return driver.patch_session(session_id, body);
}

Status run_session(SessionDriver& driver, const StartSupervisorInput& input, SharedSnapshot& shared,
                   const fs::path& recovery_file, SessionControl* control) {
  Status result = run_session_inner(driver, input, shared, recovery_file, control);
  if (result) return {};
  fail_running_items(shared, recovery_file);
  // A stop now that cut a wait for the service short ends the session as any stop now
  // does; its end goes to the service once, and is kept for later when it cannot.
  if (control && control->stop_request() == StopRequest::Now && driver.last_request_unanswered()) {
    json body = json::object();
    body["current_run_id"] = nullptr;
    body["status"] = "stopped";
    (void)driver.patch_session(input.session_id, body);  // undelivered, the driver keeps it for later
    shared.modify(
        [](SupervisorSnapshot& s) {
          s.phase = "stopped";
          s.current_issue.reset();
          s.message = kStoppedHereNowMessage;
        },
        &recovery_file);
    return {};
  }
  return result;
}

void fail_running_items(SharedSnapshot& shared, const fs::path& recovery_file) {
  shared.modify(
      [](SupervisorSnapshot& s) {
        for (SessionItem& item : s.items)
          if (item.status == SessionItemStatus::Running) item.status = SessionItemStatus::Failed;
      },
      &recovery_file);
}

namespace {

// What the loop carries from one issue to the next.
struct Loop {
  SessionDriver& driver;
  const StartSupervisorInput& input;
  SharedSnapshot& shared;
  const fs::path& recovery_file;
  SessionControl* control;
  fs::path root;                               // the session's worktree folder
  std::string label;                           // the agent's name for people
  std::uint8_t consecutive_failures = 0;
  std::optional<std::string> stopped_message;  // the session ends "stopped" with this text

  bool stopped_here() const { return control && control->stop_request() != StopRequest::None; }
};

enum class Next { Claim, End };

// An issue's run at the service. Until its final status is sent, the run is open: a
// session that ends meanwhile marks it failed with the session's error (the outcome of
// that report is ignored).
class OpenRun {
 public:
  OpenRun(SessionDriver& driver, std::string id) : driver_(driver), id_(std::move(id)) {}

  const std::string& id() const { return id_; }

  // Errors of the agent and after it are cut to the report limit; earlier ones go as
  // they are.
  std::unexpected<std::string> end_with(const std::string& error, bool cut = false) {
    // Best effort: the session already fails with `error`, which is what it reports.
    if (open_) (void)driver_.patch_run(id_, run_report(cut ? text::truncate(error, kRunReportLimit) : error, "failed"));
    return fail(error);
  }

  // Sends the run's final status; from here the run is no longer open.
  Status close(const json& body) {
    open_ = false;
    return driver_.patch_run(id_, body);
  }

 private:
  SessionDriver& driver_;
  std::string id_;
  bool open_ = true;
};

// The next issue, or nothing when the session ends here: a stop, or an empty queue.
Result<std::optional<ClaimedIssue>> next_issue(Loop& loop) {
  if (loop.control) loop.control->issue_settled();
  if (loop.stopped_here()) return std::optional<ClaimedIssue>();
  Result<std::optional<ClaimedIssue>> claimed = loop.driver.claim_next(loop.input.session_id);
  // A stop that came while the claim waited for the service leaves nothing to claim.
  if (!claimed && loop.stopped_here() && loop.driver.last_request_unanswered()) return std::optional<ClaimedIssue>();
  if (claimed && *claimed && loop.control) loop.control->issue_claimed((*claimed)->issue_id, (*claimed)->title);
  return claimed;
}

// Shows the issue as running and opens its run at the service.
Result<std::string> open_run(Loop& loop, const ClaimedIssue& issue) {
  loop.shared.modify(
      [&](SupervisorSnapshot& s) {
        s.current_issue = issue.issue_id;
        s.message = "Preparing " + issue.title;
        s.items.push_back(
            SessionItem{issue.issue_id, issue.title, SessionItemStatus::Running, issue.url, std::nullopt});
      },
      &loop.recovery_file);
  return loop.driver.create_run(loop.input.session_id, issue, loop.input.agent);
}

struct IssueWorktree {
  fs::path checkout;
  fs::path worktree;
  std::string branch;
  // Why a continued issue's kept worktree cannot be worked in: the issue fails with it.
  std::optional<std::string> unusable = std::nullopt;
};

// Makes the run current at the service.
Status make_current(Loop& loop, OpenRun& run) {
  json body = json::object();
  body["current_run_id"] = run.id();
  if (Status st = loop.driver.patch_session(loop.input.session_id, body); !st) return run.end_with(st.error());
  return {};
}

// Tells the service and the snapshot that the agent works on the issue.
Status show_working(Loop& loop, const ClaimedIssue& issue, OpenRun& run) {
  const std::string working = loop.label + " is working in an isolated worktree\u2026";
  if (Status st = loop.driver.patch_run(run.id(), progress_update(working)); !st) return run.end_with(st.error(), true);
  loop.shared.modify([&](SupervisorSnapshot& s) { s.message = loop.label + " is working on " + issue.issue_id; },
                     &loop.recovery_file);
  return {};
}

// Makes the run current, and the issue's worktree ready for the agent.
Result<IssueWorktree> prepare_issue(Loop& loop, const ClaimedIssue& issue, OpenRun& run) {
  ZUN_TRY(make_current(loop, run));
  const auto checkout_entry = loop.input.workspaces.find(issue.repo);
  if (checkout_entry == loop.input.workspaces.end())
    return run.end_with(issue.repo + " became ready, but " + std::string(platform::kThisMachine) +
                        " has no checkout configured for it.");
  const std::string folder = issue_folder_name(issue.repo, issue.number);
  IssueWorktree place{checkout_entry->second, loop.root / folder, issue_branch(loop.input.session_id, folder)};

  if (Status st = loop.driver.prepare_worktree(place.checkout, place.worktree, place.branch, issue.default_branch);
      !st)
    return run.end_with(st.error());
  ZUN_TRY(show_working(loop, issue, run));
  return place;
}

// Makes the run current and checks the kept worktree of a continued issue, used as it is.
Result<IssueWorktree> prepare_continuation(Loop& loop, const Continuation& continued, OpenRun& run) {
  ZUN_TRY(make_current(loop, run));
  IssueWorktree place{continued.checkout, continued.worktree, continued.branch};
  if (Status st = loop.driver.check_kept_worktree(place.worktree, place.branch); !st) {
    place.unusable = st.error();
    return place;
  }
  ZUN_TRY(show_working(loop, continued.issue, run));
  return place;
}

// Settles the item, closes the run with `body`, counts it and tells the service.
Status close_issue(Loop& loop, const ClaimedIssue& issue, OpenRun& run, SessionItemStatus status,
                   std::optional<std::string> pull_request_url, const json& body, Counter counter,
                   const std::string& message) {
  finish_item(loop.shared, loop.recovery_file, issue.issue_id, status, std::move(pull_request_url));
  ZUN_TRY(run.close(body));
  increment(loop.shared, loop.recovery_file, counter, message);
  return sync_counts(loop.driver, loop.input.session_id, loop.shared);
}

Result<Next> settle_failed(Loop& loop, const ClaimedIssue& issue, OpenRun& run, const Failed& failed,
                           const IssueAttempts& worked) {
  ZUN_TRY(close_issue(loop, issue, run, SessionItemStatus::Failed, std::nullopt,
                      run_report(text::truncate(failed.report, kRunReportLimit), "failed"), Counter::Failed,
                      issue.issue_id + " failed; its worktree was preserved."));
  loop.consecutive_failures =
      failed.counts_toward_circuit ? static_cast<std::uint8_t>(loop.consecutive_failures + 1) : std::uint8_t{0};
  if (loop.consecutive_failures >= 2) return fail(kCircuitMessage);
  if (worked.end_phase == "failed") return fail(worked.end_message);
  if (worked.end_phase == "stopped") {
    loop.stopped_message = worked.end_message;
    return Next::End;
  }
  return Next::Claim;
}

// A continued issue whose work the service or git refused after the agent's DONE
// fails with that text, not counted toward the circuit; the session goes on. Any other
// issue's session ends with it.
Result<Next> settle_done(Loop& loop, const ClaimedIssue& issue, const IssueWorktree& place, OpenRun& run,
                         const Done& done, bool continued) {
  if (loop.control) loop.control->step(Step::Finalising);
  Result<FinalizedWork> finalized = loop.driver.finalize_success(loop.input.session_id, issue, place.checkout,
                                                                 place.worktree, place.branch, done.report);
  if (!finalized && continued && !loop.driver.last_request_unanswered()) {
    const IssueAttempts settled{AgentOutcome{done}};
    return settle_failed(loop, issue, run, Failed{finalized.error() + "\n\n" + done.report, false}, settled);
  }
  if (!finalized) return run.end_with(finalized.error(), true);
  ZUN_TRY(close_issue(loop, issue, run, SessionItemStatus::Done, finalized->pull_request_url,
                      run_report(text::truncate(finalized->report, kRunReportLimit), "done"), Counter::Completed,
                      issue.issue_id + " finished; checking the queue."));
  loop.consecutive_failures = 0;
  return Next::Claim;
}

Status settle_needs_input(Loop& loop, const ClaimedIssue& issue, OpenRun& run, const NeedsInput& needs) {
  json body = run_report(text::truncate(needs.report, kRunReportLimit), "needs_input");
  body["progress"] = text::truncate(needs.report, kNeedsInputProgressLimit);
  ZUN_TRY(close_issue(loop, issue, run, SessionItemStatus::NeedsInput, std::nullopt, body, Counter::NeedsInput,
                      issue.issue_id + " needs input; continuing."));
  loop.consecutive_failures = 0;
  return {};
}

// A continued issue whose run the service refused: failed, not counted toward the
// circuit (the journal keeps the service's text).
Result<Next> refused_continuation(Loop& loop, const ClaimedIssue& issue) {
  finish_item(loop.shared, loop.recovery_file, issue.issue_id, SessionItemStatus::Failed, std::nullopt);
  increment(loop.shared, loop.recovery_file, Counter::Failed, issue.issue_id + " failed; its worktree was preserved.");
  ZUN_TRY(sync_counts(loop.driver, loop.input.session_id, loop.shared));
  loop.consecutive_failures = 0;
  return Next::Claim;
}

// One issue, claimed or `continued`, from its run's opening to its final status;
// whether the loop goes on to the next one.
Result<Next> work_issue(Loop& loop, AgentAttempts& attempts, const AgentCommand& command, const ClaimedIssue& issue,
                        const Continuation* continued = nullptr) {
  Result<std::string> run_id = open_run(loop, issue);
  if (!run_id && continued && !loop.driver.last_request_unanswered())
    return refused_continuation(loop, issue);
  if (!run_id) return fail(run_id.error());
  OpenRun run(loop.driver, *run_id);
  ZUN_TRY_LET(place, continued ? prepare_continuation(loop, *continued, run) : prepare_issue(loop, issue, run));

  IssueAttempts worked{AgentOutcome{Failed{place.unusable.value_or(""), false}}};
  if (!place.unusable) {
    if (loop.control) loop.control->step(Step::Agent);
    worked = attempts.run(command, place.worktree, issue, run.id(), continued ? continued->note : std::string());
  }
  const Result<AgentOutcome>& outcome = worked.outcome;
  if (!outcome) {
    finish_item(loop.shared, loop.recovery_file, issue.issue_id, SessionItemStatus::Failed, std::nullopt);
    return run.end_with(outcome.error(), true);
  }
  if (const Done* done = std::get_if<Done>(&*outcome)) {
    ZUN_TRY_LET(next, settle_done(loop, issue, place, run, *done, continued != nullptr));
    if (next == Next::End) return Next::End;
  } else if (const Failed* failed = std::get_if<Failed>(&*outcome)) {
    ZUN_TRY_LET(next, settle_failed(loop, issue, run, *failed, worked));
    if (next == Next::End) return Next::End;
  } else {
    ZUN_TRY(settle_needs_input(loop, issue, run, std::get<NeedsInput>(*outcome)));
  }
  if (loop.input.budget) {
    if (auto reached = budget_stop_message(*loop.input.budget, loop.driver.spent())) {
      loop.stopped_message = std::move(*reached);
      return Next::End;
    }
  }
  return Next::Claim;
}

// The next answered issue to continue, or nothing when there is none or a stop came.
Result<std::optional<Continuation>> next_continuation(Loop& loop) {
  if (loop.control) loop.control->issue_settled();
  if (loop.stopped_here()) return std::optional<Continuation>();
  ZUN_TRY_LET(continued, loop.driver.next_continuation(loop.input.session_id));
  if (continued && loop.control) loop.control->issue_claimed(continued->issue.issue_id, continued->issue.title);
  return continued;
}

// Tells the service how the session ended, and shows it.
Status end_session(Loop& loop) {
  // A stop asked for at this machine ends the session the way one asked for at the
  // service does, without asking the service.
  const StopRequest here = loop.control ? loop.control->stop_request() : StopRequest::None;
  ZUN_TRY_LET(stop,
              here != StopRequest::None || loop.stopped_message ? Result<bool>(true) : loop.driver.stop_requested());
  const std::string phase = stop ? "stopped" : "done";
  {
    json body = json::object();
    body["current_run_id"] = nullptr;
    body["status"] = phase;
    // Under a stop now an end that cannot be delivered at once is kept for later.
    if (Status st = loop.driver.patch_session(loop.input.session_id, body);
        !st && !(here == StopRequest::Now && loop.driver.last_request_unanswered()))
      return fail(st.error());
  }
  if (here == StopRequest::None && !loop.stopped_message && !(loop.input.answered_only && !stop)) {
    update_snapshot_ended(loop.shared, loop.recovery_file, phase, stop);
    return {};
  }
  const std::string message = loop.stopped_message ? *loop.stopped_message
                              : here == StopRequest::None ? kAnsweredOnlyMessage
                              : here == StopRequest::Now ? kStoppedHereNowMessage
                                                         : kStoppedHereAfterIssueMessage;
  loop.shared.modify(
      [&](SupervisorSnapshot& s) {
        s.phase = phase;
        s.current_issue.reset();
        s.message = message;
      },
      &loop.recovery_file);
  return {};
}

}  // namespace

Status run_session_inner(SessionDriver& driver, const StartSupervisorInput& input, SharedSnapshot& shared,
                         const fs::path& recovery_file, SessionControl* control) {
  ZUN_TRY_LET(command, driver.preflight(input.agent));
  Loop loop{driver, input, shared, recovery_file, control, worktree_root(input.state_dir, input.session_id),
            agent_label(input.agent), 0, std::nullopt};
  {
    std::error_code ec;
    fs::create_directories(loop.root, ec);
    if (ec) return fail("Could not create the ZUN worktree folder: " + ec.message());
  }
  AgentAttempts attempts(driver, input, shared, recovery_file, control, WaitSettings::for_session(input));
  // The answered issues first, one at a time; with answeredOnly nothing is claimed.
  bool ended = false;
  for (bool first = true;; first = false) {
    // No claim tells of a stop asked for from the phone between answered issues: ask.
    if (!first) {
      ZUN_TRY_LET(stop, driver.stop_requested());
      if (stop) {
        ended = true;
        break;
      }
    }
    ZUN_TRY_LET(continued, next_continuation(loop));
    if (!continued) break;
    ZUN_TRY_LET(next, work_issue(loop, attempts, command, continued->issue, &*continued));
    if (next == Next::End) {
      ended = true;
      break;
    }
  }
  while (!ended && !input.answered_only) {
    ZUN_TRY_LET(issue, next_issue(loop));
    if (!issue) break;
    ZUN_TRY_LET(next, work_issue(loop, attempts, command, *issue));
    if (next == Next::End) break;
  }
  return end_session(loop);
}

}  // namespace zun::supervisor
