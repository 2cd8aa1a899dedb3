#pragma once
// The driver operations that run local programs: agent discovery and preflight,
// the agent run, and the git work around it.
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

Result<supervisor::AgentCommand> preflight(const std::string& agent);

// How one agent run can be watched and ended from outside. The defaults watch nothing
// and never end the agent.
struct AgentRunOptions {
  // Every chunk the agent writes to standard output or standard error, in arrival
  // order (Codex's standard output included, which the run otherwise discards).
  std::function<void(process::Stream, std::string_view)> on_output = nullptr;
  // Told the agent's pid (its process group) once it has started.
  std::function<void(long pid)> on_spawn = nullptr;
  // Requested from any thread to stop the run: the agent's process group is ended and
  // the run is reported failed as stopped by the user, not counted toward the circuit.
  // Already requested when the run would begin: the agent is not started at all.
  const process::StopSignal* cancel = nullptr;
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

Result<supervisor::AgentOutcome> run_agent(const std::string& agent, const supervisor::AgentCommand& command,
                                           const std::filesystem::path& worktree, const supervisor::ClaimedIssue& issue,
                                           const AgentRunOptions& options = {});

Status prepare_worktree(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                        const std::string& branch, const std::string& default_branch);

// Whether a kept worktree is there and has `branch` checked out; the error says what
// is wrong.
Status check_kept_worktree(const std::filesystem::path& worktree, const std::string& branch);

Result<supervisor::FinalizedWork> finalize_success(ApiClient& api, const std::string& session_id,
                                                   const supervisor::ClaimedIssue& issue,
                                                   const std::filesystem::path& checkout,
                                                   const std::filesystem::path& worktree, const std::string& branch,
                                                   const std::string& report);

}  // namespace zun::driver
