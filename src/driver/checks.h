#pragma once
// Checks before the pull request: when an agent ends with DONE and its repository has
// a check command, the command runs in the worktree; when it fails, the agent gets
// fix-up passes (a new run with the check's output in its prompt) before the issue is
// failed with nothing committed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/agent_run.h"
#include "driver/local_work.h"
#include "supervisor/run_figures.h"

namespace zun::driver {

inline constexpr std::uint32_t kDefaultFixUpPasses = 1;
inline constexpr std::uint32_t kMaxFixUpPasses = 3;
inline constexpr std::chrono::seconds kDefaultCheckTimeLimit = std::chrono::minutes(30);

struct CheckSettings {
  std::map<std::string, std::string> commands;  // repository full name -> check command
  std::uint32_t fix_up_passes = kDefaultFixUpPasses;
};

// One run of the check command: its figures as the journal keeps them, and what the
// reports quote of it.
struct CheckRun {
  supervisor::CheckAttempt attempt;
  std::string output_tail;  // the last output of both streams, up to kCheckOutputTail bytes
  std::string start_error;  // NotStarted: the operating system's description
};

inline constexpr std::size_t kCheckOutputTail = 64u << 10;

// What the checks tell while they run: `attempt` null when one starts.
struct CheckEvents {
  std::function<void(const std::string& command, const supervisor::CheckAttempt* attempt,
                     std::uint32_t fix_up_passes)> on_check =
      nullptr;
  // A fix-up pass (1, 2, …) is about to start after a failed check.
  std::function<void(std::uint32_t pass)> on_fix_up = nullptr;
};

// Runs `command` with /bin/sh -c in `worktree`: the agent's environment, standard
// input empty, its own session and process group, ended at `limit` (or by the
// options' cancel request). Its output goes to the options' output watcher.
CheckRun run_check(const std::string& command, const supervisor::AgentCommand& agent,
                   const std::filesystem::path& worktree, const AgentRunEnvironment& env, std::chrono::seconds limit,
                   const AgentRunOptions& options);

// "failed (exit 1)", "timed out after 30 min 0 s", "could not start: No such file or directory"
std::string check_failure_text(const CheckRun& check, std::chrono::seconds limit);

// The prompt section of a fix-up pass: the checks failed after DONE, their last
// output (4,000 characters at most, control characters replaced), and the request to
// fix the cause.
std::string fix_up_prompt_section(const std::string& command, const CheckRun& check, std::chrono::seconds limit);

// The report of an issue whose checks still fail with no fix-up pass left.
std::string checks_failed_report(const std::string& command, const CheckRun& check, std::chrono::seconds limit);

// The report of an issue whose check took the agent's work away from the worktree.
std::string check_removed_work_report(const std::string& command, const std::string& ref);

// The agent run of an issue whose repository may have a check command: without one,
// exactly run_agent_with; with one, the runs, checks and fix-up passes above. Before
// each check the agent's work is recorded (work_snapshot.h); a check that takes any
// of it away fails the issue, not counted toward the circuit, with the worktree kept.
Result<supervisor::AgentOutcome> run_agent_checked(const std::string& agent, const supervisor::AgentCommand& command,
                                                   const std::filesystem::path& worktree,
                                                   const supervisor::ClaimedIssue& issue,
                                                   const AgentRunEnvironment& env, const AgentRunOptions& options,
                                                   const CheckSettings& checks, const CheckEvents& events = {});

}  // namespace zun::driver
