#pragma once
// Everything the session loop does outside its own snapshot goes through this interface.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "supervisor/agent_setback.h"
#include "supervisor/session_budget.h"
#include "supervisor/wire.h"
#include "support/result.h"

namespace zun::supervisor {

// "Claude Code" for exactly "claude", otherwise "Codex".
std::string agent_label(std::string_view agent);

// The resolved agent program and the PATH every agent process of a session gets.
// Opaque to the loop: it only hands it back to run_agent.
struct AgentCommand {
  std::filesystem::path program;
  std::string path;
};

struct Done {
  std::string report;
};
struct Failed {
  std::string report;
  bool counts_toward_circuit = false;
  // Set when the run ended on a limit or error of the agent's service rather than on
  // the work; the session loop may then wait and run the agent again.
  std::optional<AgentSetback> setback = std::nullopt;
};
struct NeedsInput {
  std::string report;
};
using AgentOutcome = std::variant<Done, Failed, NeedsInput>;

struct FinalizedWork {
  std::string report;                           // the final report
  std::optional<std::string> pull_request_url;  // absent when nothing changed
};

// An issue an earlier session left needing input whose question has been answered
// since: worked again without a claim, in the worktree and on the branch that session
// kept.
struct Continuation {
  ClaimedIssue issue;  // as the earlier session recorded it (its body is not recorded)
  std::string earlier_session_id;
  std::string question;
  std::filesystem::path checkout;
  std::filesystem::path worktree;
  std::string branch;
  std::string note;  // follows the prompt on every run of the agent for it
};

// One wait of an issue for the agent's service, as it ended.
struct AgentWait {
  SetbackKind reason = SetbackKind::UsageLimit;  // UsageLimit or Temporary
  std::chrono::system_clock::time_point from;
  std::chrono::system_clock::time_point until;  // when the wait ended
  bool stopped = false;                          // ended by a stop rather than by its time
};

class SessionDriver {
 public:
  virtual ~SessionDriver() = default;

  virtual Result<AgentCommand> preflight(const std::string& agent) = 0;
  virtual Result<std::optional<ClaimedIssue>> claim_next(const std::string& session_id) = 0;
  virtual Result<bool> stop_requested() = 0;
  virtual Result<std::string> create_run(const std::string& session_id, const ClaimedIssue& issue,
                                         const std::string& agent) = 0;
  virtual Status patch_run(const std::string& run_id, const nlohmann::json& body) = 0;
  virtual Status patch_session(const std::string& session_id, const nlohmann::json& body) = 0;
  virtual Status prepare_worktree(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                  const std::string& branch, const std::string& default_branch) = 0;
  virtual Result<AgentOutcome> run_agent(const std::string& agent, const AgentCommand& command,
                                         const std::filesystem::path& worktree, const ClaimedIssue& issue) = 0;
  virtual Result<FinalizedWork> finalize_success(const std::string& session_id, const ClaimedIssue& issue,
                                                 const std::filesystem::path& checkout,
                                                 const std::filesystem::path& worktree, const std::string& branch,
                                                 const std::string& report) = 0;

  // Runs the agent on the issue once more in the same worktree, after an earlier run
  // was cut short by the agent's service; `note` follows the prompt. The default, for
  // drivers that do not build prompts, runs it as the first time.
  virtual Result<AgentOutcome> run_agent_again(const std::string& agent, const AgentCommand& command,
                                               const std::filesystem::path& worktree, const ClaimedIssue& issue,
                                               const std::string& note) {
    (void)note;
    return run_agent(agent, command, worktree, issue);
  }
  // The next answered issue to continue before the first claim, taken so that no other
  // session continues it; none by default.
  virtual Result<std::optional<Continuation>> next_continuation(const std::string& session_id) {
    (void)session_id;
    return std::optional<Continuation>();
  }
  // Whether a continued issue's kept worktree is there and on its branch; the error
  // says what is wrong. Drivers that keep no worktrees have nothing to check.
  virtual Status check_kept_worktree(const std::filesystem::path& worktree, const std::string& branch) {
    (void)worktree;
    (void)branch;
    return {};
  }
  // The first run of the agent on a continued issue, `note` following the prompt. The
  // default, for drivers that do not build prompts, runs it as any first run.
  virtual Result<AgentOutcome> continue_agent(const std::string& agent, const AgentCommand& command,
                                              const std::filesystem::path& worktree, const ClaimedIssue& issue,
                                              const std::string& note) {
    (void)note;
    return run_agent(agent, command, worktree, issue);
  }
  // Told of every wait for the agent's service when it has ended. Nothing by default.
  virtual void waited(const AgentWait& wait) { (void)wait; }
  // What the session's agent runs have used so far, as far as they reported it.
  // Nothing known by default.
  virtual RunUsage spent() { return {}; }
  // Whether the last request to the service that failed got no answer at all (or
  // only passing refusals) before it was given up: its update may still be
  // delivered later. False by default.
  virtual bool last_request_unanswered() const { return false; }
};

}  // namespace zun::supervisor
