#pragma once
// The driver operations that run local programs: agent discovery and preflight,
// the agent run, and the git work around it.
#include <filesystem>
#include <string>
#include <vector>

#include "driver/api_client.h"
#include "supervisor/session_driver.h"
#include "support/process.h"

namespace zun::driver {
using namespace zun::supervisor;  // the driver speaks the queue runner's vocabulary

Result<AgentCommand> preflight(const std::string& agent);

Result<AgentOutcome> run_agent(const std::string& agent, const AgentCommand& command,
                               const std::filesystem::path& worktree, const ClaimedIssue& issue);

// Runs git in `folder`; "Could not start git: ..." or "git <args> failed: <stderr cut to 2000>".
Result<process::Output> command_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

Status prepare_worktree(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                        const std::string& branch, const std::string& default_branch);

Result<FinalizedWork> finalize_success(ApiClient& api, const std::string& session_id, const ClaimedIssue& issue,
                                       const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                       const std::string& branch, const std::string& report);

}  // namespace zun::driver
