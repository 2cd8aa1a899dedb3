/*
 * Carries out a session's steps by passing each to one of two places: service requests go to the
 * API client, worktree and agent work to the free functions of this namespace. First runs, further
 * runs and continuations all end in run_agent_checked, so the same check settings and events apply
 * to each. The stored options are read when a run starts, so a setter called between runs affects
 * the next one. Results and errors are returned as they come, with no retry or translation here.
 */
#include "driver/live_driver.h"

#include "driver/agent_run.h"
#include "driver/checks.h"
#include "driver/local_work.h"

namespace zun::driver {

using supervisor::AgentCommand;
using supervisor::AgentOutcome;
using supervisor::ClaimedIssue;
using supervisor::FinalizedWork;

// The `driver::` is needed: inside the class the bare name finds this method, which would call
// itself without end.
Result<AgentCommand> LiveDriver::preflight(const std::string& agent) { return driver::preflight(agent); }

Result<std::optional<ClaimedIssue>> LiveDriver::claim_next(const std::string& session_id) {
  return api_.claim_next(session_id);
}

Result<bool> LiveDriver::stop_requested() { return api_.stop_requested(); }

Result<std::string> LiveDriver::create_run(const std::string& session_id, const ClaimedIssue& issue,
                                           const std::string& agent) {
  return api_.create_run(session_id, issue, agent);
}

Status LiveDriver::patch_run(const std::string& run_id, const nlohmann::json& body) {
  return api_.patch_run(run_id, body);
}

Status LiveDriver::patch_session(const std::string& session_id, const nlohmann::json& body) {
  return api_.patch_session(session_id, body);
}

Status LiveDriver::prepare_worktree(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                    const std::string& branch, const std::string& default_branch) {
  // Qualified for the same reason as in preflight: the parameters match, so the bare name would
  // recurse.
  return driver::prepare_worktree(checkout, worktree, branch, default_branch);
}

Result<AgentOutcome> LiveDriver::run_agent(const std::string& agent, const AgentCommand& command,
                                           const std::filesystem::path& worktree, const ClaimedIssue& issue) {
  // The environment is taken afresh for each run, not stored with the driver.
  return run_agent_checked(agent, command, worktree, issue, AgentRunEnvironment::current(), agent_options_, checks_,
                           check_events_);
}

Result<AgentOutcome> LiveDriver::run_agent_again(const std::string& agent, const AgentCommand& command,
                                                 const std::filesystem::path& worktree, const ClaimedIssue& issue,
                                                 const std::string& note) {
  // Checked as a first run is: a further run's DONE passes the same checks.
  AgentRunOptions options = agent_options_;
  // Set on a copy, so the note does not leak into later runs. Fix-up passes change only
  // `prompt_addition`, so the note stays in the prompt through all passes of this run.
  options.prompt_note = note;
  return run_agent_checked(agent, command, worktree, issue, AgentRunEnvironment::current(), options, checks_,
                           check_events_);
}

Result<AgentOutcome> LiveDriver::continue_agent(const std::string& agent, const AgentCommand& command,
                                                const std::filesystem::path& worktree, const ClaimedIssue& issue,
                                                const std::string& note) {
  // The continuation section goes where a further run's note goes.
  return run_agent_again(agent, command, worktree, issue, note);
}

Result<std::optional<supervisor::Continuation>> LiveDriver::next_continuation(const std::string& session_id) {
  // Calling an empty std::function would throw, so an unset source answers with success and no
  // continuation.
  if (!continuations_) return std::optional<supervisor::Continuation>();
  return continuations_(session_id);
}

Status LiveDriver::check_kept_worktree(const std::filesystem::path& worktree, const std::string& branch) {
  return driver::check_kept_worktree(worktree, branch);
}

Result<FinalizedWork> LiveDriver::finalize_success(const std::string& session_id, const ClaimedIssue& issue,
                                                   const std::filesystem::path& checkout,
                                                   const std::filesystem::path& worktree, const std::string& branch,
                                                   const std::string& report) {
  // The free function takes the client as an extra first argument, which lets it make service
  // calls besides the local work; the bare name would find only the method and not compile.
  return driver::finalize_success(api_, session_id, issue, checkout, worktree, branch, report);
}

}  // namespace zun::driver
