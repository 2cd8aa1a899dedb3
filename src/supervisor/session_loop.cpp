#include "supervisor/session_loop.h"

#include <system_error>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "supervisor/agent_attempts.h"
#include "support/text.h"
#include "support/platform.h"

namespace zun::supervisor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kSafeNameLimit = 24;

bool is_safe_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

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

std::string safe_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == kSafeNameLimit) break;
    if (is_safe_char(c)) out.push_back(c);
  }
  return out;
}

fs::path worktree_root(const fs::path& state_dir, std::string_view session_id) {
  return state_dir / "worktrees" / safe_name(session_id);
}

std::string issue_folder_name(std::string_view repo, std::uint64_t number) {
  std::string_view owner;
  std::string_view name = repo;
  if (const auto slash = repo.find('/'); slash != std::string_view::npos) {
    owner = repo.substr(0, slash);
    name = repo.substr(slash + 1);
  }
  return safe_name(owner) + "-" + safe_name(name) + "-issue-" + std::to_string(number);
}

std::string issue_branch(std::string_view session_id, std::string_view folder_name) {
  return "zun/" + safe_name(session_id) + "/" + std::string(folder_name);
}

std::string before_check_ref(std::string_view session_folder, std::string_view issue_folder) {
  return "refs/zun/" + std::string(session_folder) + "/" + std::string(issue_folder) + "/before-check";
}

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
    (void)driver.patch_session(input.session_id, body);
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

Status run_session_inner(SessionDriver& driver, const StartSupervisorInput& input, SharedSnapshot& shared,
                         const fs::path& recovery_file, SessionControl* control) {
  const auto stopped_here = [control] { return control && control->stop_request() != StopRequest::None; };
  const std::string& session_id = input.session_id;

  const Result<AgentCommand> command = driver.preflight(input.agent);
  if (!command) return fail(command.error());

  const fs::path root = worktree_root(input.state_dir, session_id);
  {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail("Could not create the ZUN worktree folder: " + ec.message());
  }

  const std::string label = agent_label(input.agent);
  std::uint8_t consecutive_failures = 0;
  AgentAttempts attempts(driver, input, shared, recovery_file, control, WaitSettings::for_session(input));
  std::optional<std::string> stopped_message;  // the session ends "stopped" with this text

  for (;;) {
    if (control) control->issue_settled();
    if (stopped_here()) break;
    Result<std::optional<ClaimedIssue>> claimed = driver.claim_next(session_id);
    // A stop that came while the claim waited for the service leaves nothing to claim.
    if (!claimed && stopped_here() && driver.last_request_unanswered()) break;
    if (!claimed) return fail(claimed.error());
    if (!claimed->has_value()) break;
    const ClaimedIssue issue = std::move(**claimed);
    if (control) control->issue_claimed(issue.issue_id, issue.title);

    shared.modify(
        [&](SupervisorSnapshot& s) {
          s.current_issue = issue.issue_id;
          s.message = "Preparing " + issue.title;
          s.items.push_back(
              SessionItem{issue.issue_id, issue.title, SessionItemStatus::Running, issue.url, std::nullopt});
        },
        &recovery_file);

    const Result<std::string> run = driver.create_run(session_id, issue, input.agent);
    if (!run) return fail(run.error());
    const std::string run_id = *run;

    // Until its final status is sent, the run is open: a session that ends meanwhile
    // marks it failed with the session's error (the outcome of that report is ignored).
    bool run_open = true;
    // Errors of the agent and after it are cut to the report limit; earlier ones go
    // as they are.
    const auto end_with = [&](const std::string& error, bool cut = false) -> Status {
      if (run_open) (void)driver.patch_run(run_id, run_report(cut ? text::truncate(error, kRunReportLimit) : error, "failed"));
      return fail(error);
    };
    // Sends the run's final status; from here the run is no longer open.
    const auto close_run = [&](json body) {
      run_open = false;
      return driver.patch_run(run_id, body);
    };

    {
      json body = json::object();
      body["current_run_id"] = run_id;
      if (Status st = driver.patch_session(session_id, body); !st) return end_with(st.error());
    }

    const auto checkout_entry = input.workspaces.find(issue.repo);
    if (checkout_entry == input.workspaces.end())
      return end_with(issue.repo + " became ready, but " + std::string(platform::kThisMachine) +
                      " has no checkout configured for it.");
    const fs::path checkout = checkout_entry->second;

    const std::string folder = issue_folder_name(issue.repo, issue.number);
    const fs::path worktree = root / folder;
    const std::string branch = issue_branch(session_id, folder);

    if (Status st = driver.prepare_worktree(checkout, worktree, branch, issue.default_branch); !st)
      return end_with(st.error());

    if (Status st = driver.patch_run(run_id, progress_update(label + " is working in an isolated worktree\u2026"));
        !st)
      return end_with(st.error(), true);

    shared.modify([&](SupervisorSnapshot& s) { s.message = label + " is working on " + issue.issue_id; },
                  &recovery_file);

    if (control) control->step(Step::Agent);
    IssueAttempts worked = attempts.run(*command, worktree, issue, run_id);
    Result<AgentOutcome>& outcome = worked.outcome;
    if (!outcome) {
      finish_item(shared, recovery_file, issue.issue_id, SessionItemStatus::Failed, std::nullopt);
      return end_with(outcome.error(), true);
    }

    if (const Done* done = std::get_if<Done>(&*outcome)) {
      if (control) control->step(Step::Finalising);
      Result<FinalizedWork> finalized =
          driver.finalize_success(session_id, issue, checkout, worktree, branch, done->report);
      if (!finalized) return end_with(finalized.error(), true);
      finish_item(shared, recovery_file, issue.issue_id, SessionItemStatus::Done, finalized->pull_request_url);
      if (Status st = close_run(run_report(text::truncate(finalized->report, kRunReportLimit), "done")); !st)
        return fail(st.error());
      increment(shared, recovery_file, Counter::Completed, issue.issue_id + " finished; checking the queue.");
      if (Status st = sync_counts(driver, session_id, shared); !st) return fail(st.error());
      consecutive_failures = 0;
    } else if (const Failed* failed = std::get_if<Failed>(&*outcome)) {
      finish_item(shared, recovery_file, issue.issue_id, SessionItemStatus::Failed, std::nullopt);
      if (Status st = close_run(run_report(text::truncate(failed->report, kRunReportLimit), "failed")); !st)
        return fail(st.error());
      increment(shared, recovery_file, Counter::Failed, issue.issue_id + " failed; its worktree was preserved.");
      if (Status st = sync_counts(driver, session_id, shared); !st) return fail(st.error());
      consecutive_failures =
          failed->counts_toward_circuit ? static_cast<std::uint8_t>(consecutive_failures + 1) : std::uint8_t{0};
      if (consecutive_failures >= 2) return fail(kCircuitMessage);
      if (worked.end_phase == "failed") return fail(worked.end_message);
      if (worked.end_phase == "stopped") {
        stopped_message = worked.end_message;
        break;
      }
    } else {
      const NeedsInput& needs = std::get<NeedsInput>(*outcome);
      finish_item(shared, recovery_file, issue.issue_id, SessionItemStatus::NeedsInput, std::nullopt);
      json body = run_report(text::truncate(needs.report, kRunReportLimit), "needs_input");
      body["progress"] = text::truncate(needs.report, kNeedsInputProgressLimit);
      if (Status st = close_run(body); !st) return fail(st.error());
      increment(shared, recovery_file, Counter::NeedsInput, issue.issue_id + " needs input; continuing.");
      if (Status st = sync_counts(driver, session_id, shared); !st) return fail(st.error());
      consecutive_failures = 0;
    }
    if (input.budget) {
      if (auto reached = budget_stop_message(*input.budget, driver.spent())) {
        stopped_message = std::move(*reached);
        break;
      }
    }
  }

  // A stop asked for at this machine ends the session the way one asked for at the
  // service does, without asking the service.
  const StopRequest here = control ? control->stop_request() : StopRequest::None;
  const Result<bool> stop =
      here != StopRequest::None || stopped_message ? Result<bool>(true) : driver.stop_requested();
  if (!stop) return fail(stop.error());
  const std::string phase = *stop ? "stopped" : "done";
  {
    json body = json::object();
    body["current_run_id"] = nullptr;
    body["status"] = phase;
    // Under a stop now an end that cannot be delivered at once is kept for later.
    if (Status st = driver.patch_session(session_id, body);
        !st && !(here == StopRequest::Now && driver.last_request_unanswered()))
      return fail(st.error());
  }
  if (stopped_message) {
    shared.modify(
        [&](SupervisorSnapshot& s) {
          s.phase = phase;
          s.current_issue.reset();
          s.message = *stopped_message;
        },
        &recovery_file);
    return {};
  }
  if (here == StopRequest::None) {
    update_snapshot_ended(shared, recovery_file, phase, *stop);
    return {};
  }
  shared.modify(
      [&](SupervisorSnapshot& s) {
        s.phase = phase;
        s.current_issue.reset();
        s.message = here == StopRequest::Now ? kStoppedHereNowMessage : kStoppedHereAfterIssueMessage;
      },
      &recovery_file);
  return {};
}

}  // namespace zun::supervisor
