#pragma once
// One non-interactive agent run on a claimed issue, in pieces that can be tested on
// their own. `run_agent` (local_work.h) is run_agent_with(..., AgentRunEnvironment::current()).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/local_work.h"
#include "supervisor/item_outcome.h"
#include "supervisor/session_driver.h"
#include "supervisor/wire.h"
#include "support/result.h"

namespace zun::driver {

// The fixed prompt with the issue's fields inserted as the service sent them, but for
// control characters (text::without_controls).
std::string build_prompt(const supervisor::ClaimedIssue& issue);

// "<temp folder>/zun-velto-<pid>-<issue number>.txt"
std::filesystem::path codex_output_file(const std::filesystem::path& temp_folder, long pid, std::uint64_t number);

// The argument vectors of the two command lines (the prompt last).
std::vector<std::string> claude_arguments(const std::string& prompt);
std::vector<std::string> codex_arguments(const std::filesystem::path& worktree, const std::filesystem::path& output_file,
                                         const std::string& prompt);

// Classifies an ended run by the marker on the first line of its final text.
// `exited_cleanly` is true only for exit status 0.
supervisor::AgentOutcome classify_outcome(std::string_view label, std::string final_text,
                                          std::string_view standard_error, bool exited_cleanly);

// Marks a run that failed on its own (no "FAILED:" line) with the agent service's
// setback, when there is one.
void note_setback(supervisor::AgentOutcome& outcome, std::optional<supervisor::AgentSetback> setback);

// The reports of runs ended from outside. One stopped by the user begins with
// kStoppedByUserOpening.
using supervisor::kStoppedByUserOpening;
std::string stopped_by_user_report(std::string_view label, bool started);
std::string time_limit_report(std::string_view label, std::chrono::seconds limit, std::string_view standard_error);

struct AgentRunEnvironment {
  std::vector<std::string> environment;  // base environment of the agent process
  std::filesystem::path temp_folder;     // TMPDIR, else /tmp
  long pid = 0;                          // this process's id

  static AgentRunEnvironment current();
};

Result<supervisor::AgentOutcome> run_agent_with(const std::string& agent, const supervisor::AgentCommand& command,
                                                const std::filesystem::path& worktree,
                                                const supervisor::ClaimedIssue& issue, const AgentRunEnvironment& env,
                                                const AgentRunOptions& options = {});

}  // namespace zun::driver
