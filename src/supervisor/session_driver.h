#pragma once
// Everything the session loop does outside its own snapshot goes through this interface.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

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
};
struct NeedsInput {
  std::string report;
};
using AgentOutcome = std::variant<Done, Failed, NeedsInput>;

struct FinalizedWork {
  std::string report;                           // the final report
  std::optional<std::string> pull_request_url;  // absent when nothing changed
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
};

}  // namespace zun::supervisor
