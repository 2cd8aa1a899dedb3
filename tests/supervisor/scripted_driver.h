#pragma once
// A SessionDriver that answers from per-operation scripts and records every call with
// its arguments, the shared snapshot and the recovery file as they were at that moment.
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervisor/session_driver.h"
#include "supervisor/snapshot.h"

namespace zun::supervisor::test_support {

struct DriverCall {
  std::string op;
  nlohmann::json args;
  SupervisorSnapshot snapshot;      // shared snapshot copy taken inside the call
  std::optional<std::string> file;  // recovery file content; nullopt when missing
  std::chrono::system_clock::time_point at;  // when the call began
};

class ScriptedDriver final : public SessionDriver {
 public:
  ScriptedDriver(SharedSnapshot& shared, std::filesystem::path recovery_file)
      : shared_(shared), file_(std::move(recovery_file)) {}

  // Scripts, one answer per call in call order. An empty script gives the default:
  // preflight a command, claim_next nothing, stop_requested no, create_run "run-<n>",
  // patch_run / patch_session / prepare_worktree success, run_agent and
  // finalize_success an error naming the missing script entry.
  std::deque<Result<AgentCommand>> preflight_answers;
  std::deque<Result<std::optional<ClaimedIssue>>> claims;
  std::deque<Result<bool>> stop_answers;
  std::deque<Result<std::string>> run_ids;
  std::deque<Status> patch_run_answers;
  std::deque<Status> patch_session_answers;
  std::deque<Status> prepare_answers;
  std::deque<Result<AgentOutcome>> agent_answers;
  std::deque<Result<FinalizedWork>> finalize_answers;
  // Answered issues to continue (none by default) and the checks of their worktrees
  // (success by default). next_continuation calls are recorded only when
  // `watch_continuations` is set, so that sessions without continuations read as
  // before.
  std::deque<Result<std::optional<Continuation>>> continuations;
  std::deque<Status> kept_worktree_answers;
  bool watch_continuations = false;
  // Called as an agent run begins (to stop the session from outside meanwhile).
  std::function<void()> as_agent_starts = nullptr;

  // What spent() answers, one per call; the last one stays once the script is used up.
  std::deque<RunUsage> spends;

  // What last_request_unanswered() answers.
  bool unanswered = false;
  bool last_request_unanswered() const override { return unanswered; }

  std::vector<DriverCall> calls;

  std::vector<DriverCall> calls_of(const std::string& op) const {
    std::vector<DriverCall> out;
    for (const DriverCall& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const DriverCall& c : calls) out.push_back(c.op);
    return out;
  }

  Result<AgentCommand> preflight(const std::string& agent) override {
    record("preflight", {{"agent", agent}});
    return next(preflight_answers, Result<AgentCommand>(AgentCommand{"/opt/agents/" + agent, "/opt/agents:/usr/bin"}));
  }

  Result<std::optional<ClaimedIssue>> claim_next(const std::string& session_id) override {
    record("claim_next", {{"session_id", session_id}});
    return next(claims, Result<std::optional<ClaimedIssue>>(std::nullopt));
  }

  RunUsage spent() override {
    if (spends.size() > 1) {
      RunUsage first = spends.front();
      spends.pop_front();
      return first;
    }
    return spends.empty() ? RunUsage{} : spends.front();
  }

  Result<bool> stop_requested() override {
    record("stop_requested", nlohmann::json::object());
    return next(stop_answers, Result<bool>(false));
  }

  Result<std::string> create_run(const std::string& session_id, const ClaimedIssue& issue,
                                 const std::string& agent) override {
    record("create_run", {{"session_id", session_id}, {"issue_id", issue.issue_id}, {"agent", agent}});
    ++runs_created_;
    return next(run_ids, Result<std::string>("run-" + std::to_string(runs_created_)));
  }

  Status patch_run(const std::string& run_id, const nlohmann::json& body) override {
    record("patch_run", {{"run_id", run_id}, {"body", body}});
    return next(patch_run_answers, Status{});
  }

  Status patch_session(const std::string& session_id, const nlohmann::json& body) override {
    record("patch_session", {{"session_id", session_id}, {"body", body}});
    return next(patch_session_answers, Status{});
  }

  Status prepare_worktree(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                          const std::string& branch, const std::string& default_branch) override {
    record("prepare_worktree", {{"checkout", checkout.string()},
                                {"worktree", worktree.string()},
                                {"branch", branch},
                                {"default_branch", default_branch}});
    return next(prepare_answers, Status{});
  }

  Result<std::optional<Continuation>> next_continuation(const std::string& session_id) override {
    if (watch_continuations) record("next_continuation", {{"session_id", session_id}});
    return next(continuations, Result<std::optional<Continuation>>(std::nullopt));
  }

  Status check_kept_worktree(const std::filesystem::path& worktree, const std::string& branch) override {
    record("check_kept_worktree", {{"worktree", worktree.string()}, {"branch", branch}});
    return next(kept_worktree_answers, Status{});
  }

  Result<AgentOutcome> continue_agent(const std::string& agent, const AgentCommand& command,
                                      const std::filesystem::path& worktree, const ClaimedIssue& issue,
                                      const std::string& note) override {
    record("continue_agent", {{"agent", agent},
                              {"program", command.program.string()},
                              {"worktree", worktree.string()},
                              {"issue_id", issue.issue_id},
                              {"note", note}});
    if (as_agent_starts) as_agent_starts();
    return next(agent_answers, Result<AgentOutcome>(fail("no scripted answer for continue_agent")));
  }

  Result<AgentOutcome> run_agent(const std::string& agent, const AgentCommand& command,
                                 const std::filesystem::path& worktree, const ClaimedIssue& issue) override {
    if (as_agent_starts) as_agent_starts();
    record("run_agent", {{"agent", agent},
                         {"program", command.program.string()},
                         {"path", command.path},
                         {"worktree", worktree.string()},
                         {"issue_id", issue.issue_id}});
    return next(agent_answers, Result<AgentOutcome>(fail("no scripted answer for run_agent")));
  }

  // Further runs answer from the same script as run_agent.
  Result<AgentOutcome> run_agent_again(const std::string& agent, const AgentCommand& command,
                                       const std::filesystem::path& worktree, const ClaimedIssue& issue,
                                       const std::string& note) override {
    record("run_agent_again", {{"agent", agent},
                               {"program", command.program.string()},
                               {"worktree", worktree.string()},
                               {"issue_id", issue.issue_id},
                               {"note", note}});
    return next(agent_answers, Result<AgentOutcome>(fail("no scripted answer for run_agent_again")));
  }

  void waited(const AgentWait& wait) override {
    record("waited", {{"reason", std::string(to_string(wait.reason))}, {"stopped", wait.stopped}});
  }

  Result<FinalizedWork> finalize_success(const std::string& session_id, const ClaimedIssue& issue,
                                         const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                         const std::string& branch, const std::string& report) override {
    record("finalize_success", {{"session_id", session_id},
                                {"issue_id", issue.issue_id},
                                {"checkout", checkout.string()},
                                {"worktree", worktree.string()},
                                {"branch", branch},
                                {"report", report}});
    return next(finalize_answers, Result<FinalizedWork>(fail("no scripted answer for finalize_success")));
  }

 private:
  template <class T>
  static T next(std::deque<T>& script, T fallback) {
    if (script.empty()) return fallback;
    T answer = std::move(script.front());
    script.pop_front();
    return answer;
  }

  void record(std::string op, nlohmann::json args) {
    DriverCall call;
    call.at = std::chrono::system_clock::now();
    call.op = std::move(op);
    call.args = std::move(args);
    // Taking the lock here would never return if the loop held it across a driver call.
    call.snapshot = shared_.copy();
    std::ifstream in(file_, std::ios::binary);
    if (in) {
      std::ostringstream content;
      content << in.rdbuf();
      call.file = content.str();
    }
    calls.push_back(std::move(call));
  }

  SharedSnapshot& shared_;
  std::filesystem::path file_;
  int runs_created_ = 0;
};

}  // namespace zun::supervisor::test_support
