#pragma once
// The driver operations that run local programs: agent discovery and preflight,
// the agent run, and the git work around it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/agent_events.h"
#include "driver/api_client.h"
#include "supervisor/session_driver.h"
#include "support/process.h"

namespace zun::driver {
using namespace zun::supervisor;  // the driver speaks the queue runner's vocabulary

Result<AgentCommand> preflight(const std::string& agent);

// How one agent run can be watched and ended from outside. The defaults watch nothing
// and never end the agent.
struct AgentRunOptions {
  // Every chunk the agent writes to standard output or standard error, in arrival
  // order (Codex's standard output included, which the run otherwise discards).
  std::function<void(process::Stream, std::string_view)> on_output = nullptr;
  // Told the agent's pid (its process group) once it has started.
  std::function<void(long pid)> on_spawn = nullptr;
  // Set from any thread to stop the run: the agent's process group is ended and the
  // run is reported failed as stopped by the user, not counted toward the circuit.
  // Already set when the run would begin: the agent is not started at all.
  const std::atomic<bool>* cancel = nullptr;
  // How long the agent may run; then it is ended the same way and the run is reported
  // failed, counted toward the circuit. nullopt: no limit.
  std::optional<std::chrono::seconds> time_limit = std::nullopt;
  // Between SIGTERM and SIGKILL when the agent is ended by `cancel` or `time_limit`.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(10);
  // The reader of the agent's event stream, each time its actions or usage changed
  // (`ended` false), and once more when the run has ended (`ended` true; not called
  // when the agent could not be started).
  std::function<void(const AgentEventReader& events, bool ended)> on_events = nullptr;
  // Appended to the fixed prompt (a fix-up pass's section); empty for the fixed prompt.
  std::string prompt_addition;
  // Follows the prompt after a blank line when not empty (a further attempt's note),
  // control characters replaced.
  std::string prompt_note = {};
};

Result<AgentOutcome> run_agent(const std::string& agent, const AgentCommand& command,
                               const std::filesystem::path& worktree, const ClaimedIssue& issue,
                               const AgentRunOptions& options = {});

// How long one git step may run before it is ended and fails.
inline constexpr std::chrono::seconds kGitTimeLimit = std::chrono::minutes(10);

// Runs git in `folder`; "Could not start git: ..." or "git <args> failed: <stderr cut to 2000>".
// Still running at `time_limit`: ended, and "git <args> was still running after 10 minutes,
// so zun.velto ended it." For steps that reach a remote, ssh runs in batch mode (never
// asking) unless the user set an ssh command of their own (GIT_SSH_COMMAND, GIT_SSH or
// core.sshCommand).
Result<process::Output> command_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                       std::chrono::seconds time_limit = kGitTimeLimit);
// The same with the environment variable `name` set to `value` for git (a local step:
// GIT_INDEX_FILE for a temporary index).
Result<process::Output> command_output_with(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                            const std::string& name, const std::string& value);

Status prepare_worktree(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                        const std::string& branch, const std::string& default_branch);

Result<FinalizedWork> finalize_success(ApiClient& api, const std::string& session_id, const ClaimedIssue& issue,
                                       const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                                       const std::string& branch, const std::string& report);

}  // namespace zun::driver
