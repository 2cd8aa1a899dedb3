#pragma once
// The driver operations that run local programs: agent discovery and preflight,
// the agent run, and the git work around it.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/api_client.h"
#include "supervisor/session_driver.h"
#include "support/process.h"

namespace zun::driver {
using namespace zun::supervisor;  // the driver speaks the queue runner's vocabulary

Result<AgentCommand> preflight(const std::string& agent);

// How one agent run is watched; the defaults run it exactly as the session loop needs.
struct AgentRunOptions {
  // Every chunk the agent writes to standard output or standard error, in arrival
  // order (Codex's standard output included, which the run otherwise discards).
  std::function<void(process::Stream, std::string_view)> on_output = nullptr;
};

Result<AgentOutcome> run_agent(const std::string& agent, const AgentCommand& command,
                               const std::filesystem::path& worktree, const ClaimedIssue& issue,
                               const AgentRunOptions& options = {});

// Runs git in `folder`; "Could not start git: ..." or "git <args> failed: <stderr cut to 2000>".
Result<process::Output> command_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

Status prepare_worktree(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                        const std::string& branch, const std::string& default_branch);

Result<FinalizedWork> finalize_success(ApiClient& api, const std::string& session_id, const ClaimedIssue& issue,
                                       const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                       const std::string& branch, const std::string& report);

}  // namespace zun::driver
