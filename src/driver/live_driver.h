#pragma once
// The production SessionDriver: service calls through ApiClient, local work through
// local_work.h.
#include <functional>
#include <string_view>

#include "driver/api_client.h"
#include "driver/checks.h"
#include "driver/local_work.h"
#include "supervisor/session_driver.h"
#include "support/process.h"

namespace zun::driver {

class LiveDriver final : public supervisor::SessionDriver {
 public:
  // `agent_options` apply to every agent run of the session.
  explicit LiveDriver(ApiClient api, AgentRunOptions agent_options = {})
      : api_(std::move(api)), agent_options_(std::move(agent_options)) {}

  // Watches the agent runs from now on (nullptr: unwatched, the default).
  void set_agent_output(std::function<void(process::Stream, std::string_view)> observer) {
    agent_options_.on_output = std::move(observer);
  }
  // Watches the event streams of the agent runs from now on (nullptr: unwatched).
  void set_agent_events(std::function<void(const AgentEventReader&, bool ended)> observer) {
    agent_options_.on_events = std::move(observer);
  }
  // Told each agent's pid once it has started (nullptr: nobody is told).
  void set_agent_spawned(std::function<void(long pid)> observer) { agent_options_.on_spawn = std::move(observer); }

  // The check commands run after an agent's DONE, and what they tell while they run.
  void set_checks(CheckSettings checks, CheckEvents events = {}) {
    checks_ = std::move(checks);
    check_events_ = std::move(events);
  }

  // Where the answered issues to continue come from (nullptr: none, the default).
  using ContinuationSource =
      std::function<Result<std::optional<supervisor::Continuation>>(const std::string& session_id)>;
  void set_continuations(ContinuationSource source) { continuations_ = std::move(source); }

  Result<supervisor::AgentCommand> preflight(const std::string& agent) override;
  Result<std::optional<supervisor::ClaimedIssue>> claim_next(const std::string& session_id) override;
  Result<bool> stop_requested() override;
  Result<std::string> create_run(const std::string& session_id, const supervisor::ClaimedIssue& issue,
                                 const std::string& agent) override;
  Status patch_run(const std::string& run_id, const nlohmann::json& body) override;
  Status patch_session(const std::string& session_id, const nlohmann::json& body) override;
  Status prepare_worktree(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                          const std::string& branch, const std::string& default_branch) override;
  Result<supervisor::AgentOutcome> run_agent(const std::string& agent, const supervisor::AgentCommand& command,
                                             const std::filesystem::path& worktree,
                                             const supervisor::ClaimedIssue& issue) override;
  Result<supervisor::FinalizedWork> finalize_success(const std::string& session_id,
                                                     const supervisor::ClaimedIssue& issue,
                                                     const std::filesystem::path& checkout,
                                                     const std::filesystem::path& worktree, const std::string& branch,
                                                     const std::string& report) override;
  Result<supervisor::AgentOutcome> run_agent_again(const std::string& agent, const supervisor::AgentCommand& command,
                                                   const std::filesystem::path& worktree,
                                                   const supervisor::ClaimedIssue& issue,
                                                   const std::string& note) override;
  Result<std::optional<supervisor::Continuation>> next_continuation(const std::string& session_id) override;
  Status check_kept_worktree(const std::filesystem::path& worktree, const std::string& branch) override;
  Result<supervisor::AgentOutcome> continue_agent(const std::string& agent, const supervisor::AgentCommand& command,
                                                  const std::filesystem::path& worktree,
                                                  const supervisor::ClaimedIssue& issue,
                                                  const std::string& note) override;
  bool last_request_unanswered() const override { return api_.last_unanswered(); }

 private:
  ApiClient api_;
  AgentRunOptions agent_options_;
  CheckSettings checks_;
  CheckEvents check_events_;
  ContinuationSource continuations_;
};

}  // namespace zun::driver
