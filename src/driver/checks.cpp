// The check command after an agent's DONE, and the fix-up passes after a failed one.
#include "driver/checks.h"

#include <variant>

#include "driver/preflight.h"
#include "driver/work_snapshot.h"
#include "support/text.h"

namespace zun::driver {

using supervisor::agent_label;

using supervisor::AgentCommand;
using supervisor::AgentOutcome;
using supervisor::ClaimedIssue;
using supervisor::Done;
using supervisor::Failed;

using supervisor::CheckAttempt;
using supervisor::CheckResult;

namespace {

// Counted in characters, not bytes: 4,000 characters of UTF-8 take at most 16,000 bytes, well
// inside the 65,536 bytes that kCheckOutputTail keeps.
constexpr std::size_t kFixUpOutputLimit = 4000;
constexpr std::size_t kReportOutputLimit = 1500;

// The last `chars` characters of `bytes`, decoded (invalid bytes replaced).
std::string last_chars(const std::string& bytes, std::size_t chars) {
  std::string decoded = text::from_utf8_lossy(bytes);
  std::size_t count = 0;
  std::size_t i = decoded.size();
  while (i > 0 && count < chars) {
    // One step back, then on over continuation bytes (10xxxxxx) to the lead byte, so a character
    // counts once and is never split. For "aé" (3 bytes) and `chars` 1, i goes 3, 2, 1 and "é" is
    // returned.
    --i;
    while (i > 0 && (static_cast<unsigned char>(decoded[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return decoded.substr(i);
}

}  // namespace

// Failures are not returned as errors: a command that cannot start, runs too long or is cancelled
// still gives a CheckRun, and `attempt.result` tells which it was.
CheckRun run_check(const std::string& command, const AgentCommand& agent, const std::filesystem::path& worktree,
                   const AgentRunEnvironment& env, std::chrono::seconds limit, const AgentRunOptions& options) {
  CheckRun check;
  CheckAttempt& attempt = check.attempt;
  // Starts from the agent's own process setup and replaces only what differs, so whatever else
  // agent_process sets holds for the check too.
  process::Command cmd = agent_process(agent, env.environment);
  cmd.program = "/bin/sh";
  cmd.args = {"-c", command};
  cmd.cwd = worktree;
  cmd.stdout_capture = process::Capture::Observe;
  cmd.cancel = options.cancel;
  // Each check gets the whole limit from its own start; the agent's running time is not deducted.
  cmd.deadline = std::chrono::steady_clock::now() + limit;
  cmd.kill_grace = options.kill_grace;
  // Holds references to the local `check` and to `options`, so `cmd` must not be run after this
  // function returns.
  cmd.on_output = [&check, &options](process::Stream stream, std::string_view chunk) {
    if (options.on_output) options.on_output(stream, chunk);
    // Both streams in arrival order; only the end is kept.
    check.output_tail.append(chunk);
    // Trimming waits until the buffer passes 128 KiB and then cuts it to 64 KiB, so at least 64
    // KiB of new output arrives between two cuts instead of every small chunk moving the whole
    // buffer.
    if (check.output_tail.size() > 2 * kCheckOutputTail)
      check.output_tail.erase(0, check.output_tail.size() - kCheckOutputTail);
  };
  if (options.on_output) options.on_output(process::Stream::Out, "\n[zun.velto] Checking: " + command + "\n");
  const auto started = std::chrono::steady_clock::now();
  auto output = process::run(cmd);
  attempt.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // Up to 128 KiB can be left between cuts; this brings it down to the promised size. 100 KiB
  // would lose its first 36 KiB. The cut counts bytes and may split a character, which last_chars
  // copes with by decoding lossily.
  if (check.output_tail.size() > kCheckOutputTail)
    check.output_tail.erase(0, check.output_tail.size() - kCheckOutputTail);
  if (!output) {
    attempt.result = CheckResult::NotStarted;
    check.start_error = output.error();
  } else {
    // Exit code and signal are recorded however the process ended, but a cancel or timeout decides
    // the result before success() is asked.
    attempt.exit_code = output->exit_code;
    attempt.signal = output->signal;
    if (output->ending == process::Ending::Cancelled)
      attempt.result = CheckResult::Stopped;
    else if (output->ending == process::Ending::TimedOut)
      attempt.result = CheckResult::TimedOut;
    else
      attempt.result = output->success() ? CheckResult::Passed : CheckResult::Failed;
  }
  if (options.on_output) {
    // Must follow the classification above, since check_failure_text chooses its words by
    // `attempt.result`.
    std::string line = "[zun.velto] Checks " +
                       (attempt.result == CheckResult::Passed ? std::string("passed")
                                                              : check_failure_text(check, limit)) +
                       " (" + supervisor::duration_text(attempt.duration_ms) + ")\n";
    options.on_output(process::Stream::Out, line);
  }
  return check;
}

std::string check_failure_text(const CheckRun& check, std::chrono::seconds limit) {
  const CheckAttempt& attempt = check.attempt;
  switch (attempt.result) {
    case CheckResult::Passed: return "passed";
    case CheckResult::NotStarted: return "could not start: " + check.start_error;
    case CheckResult::TimedOut:
      return "were still running at their time limit of " + text::seconds_text(limit) + ", so zun.velto ended them";
    case CheckResult::Stopped: return "were stopped by the user";
    case CheckResult::Failed: break;
  }
  // Only Failed gets here. The exit code goes before the signal, and plain "failed" covers a
  // result with neither.
  if (attempt.exit_code) return "failed (exit " + std::to_string(*attempt.exit_code) + ")";
  if (attempt.signal) return "failed (signal " + std::to_string(*attempt.signal) + ")";
  return "failed";
}

// Begins with blank lines because the caller appends it directly to the existing prompt addition.
std::string fix_up_prompt_section(const std::string& command, const CheckRun& check, std::chrono::seconds limit) {
  return "\n\n## The checks failed after your DONE\n\nYou answered DONE, but the repository's checks `" +
         text::without_controls(command) + "` then " + check_failure_text(check, limit) +
         ". The end of their output:\n\n```\n" +
         text::without_controls(last_chars(check.output_tail, kFixUpOutputLimit)) +
         "\n```\n\nFind and fix the cause in this worktree, run the checks again, and answer again with the same "
         "outcome markers.";
}

std::string checks_failed_report(const std::string& command, const CheckRun& check, std::chrono::seconds limit) {
  std::string report = "The agent reported DONE, but the checks `" + command + "` " +
                       check_failure_text(check, limit) + ". Its worktree was preserved.";
  const std::string tail = last_chars(check.output_tail, kReportOutputLimit);
  // A check that printed nothing adds no empty paragraph to the report.
  if (!tail.empty()) report += "\n\n" + text::truncate(tail, kReportOutputLimit);
  return report;
}

std::string check_removed_work_report(const std::string& command, const std::string& ref) {
  return "The check `" + command + "` removed the agent's changes; they are kept at " + ref + ".";
}

Result<AgentOutcome> run_agent_checked(const std::string& agent, const AgentCommand& command,
                                       const std::filesystem::path& worktree, const ClaimedIssue& issue,
                                       const AgentRunEnvironment& env, const AgentRunOptions& options,
                                       const CheckSettings& checks, const CheckEvents& events) {
  const auto found = checks.commands.find(issue.repo);
  // A blank command counts as none: the agent runs once, with no snapshot and no check events.
  if (found == checks.commands.end() || text::trim(found->second).empty())
    return run_agent_with(agent, command, worktree, issue, env, options);
  const std::string& check = found->second;
  // The agent's time limit also bounds each check; without one, a check still ends after 30
  // minutes.
  const std::chrono::seconds limit = options.time_limit.value_or(kDefaultCheckTimeLimit);

  // Only the agent runs use this copy, whose prompt changes from pass to pass; the checks keep
  // using `options`.
  AgentRunOptions run_options = options;
  std::uint32_t passes_used = 0;
  while (true) {
    auto outcome = run_agent_with(agent, command, worktree, issue, env, run_options);
    // Errors and outcomes other than Done go back unchecked, from a fix-up pass as well as from
    // the first run.
    if (!outcome || !std::holds_alternative<Done>(*outcome)) return outcome;
    // Recorded inside the loop, after the agent and before the check, so that each pass's new work
    // is what the check is measured against.
    ZUN_TRY_LET(snapshot, record_work(worktree));
    if (events.on_check) events.on_check(check, nullptr, passes_used);
    const CheckRun run = run_check(check, command, worktree, env, limit, options);
    const CheckAttempt& attempt = run.attempt;
    if (events.on_check) events.on_check(check, &attempt, passes_used);
    // Looked at before the result, so even a check that passed fails the issue when it removed
    // work. Without a snapshot there is nothing to compare.
    if (snapshot) {
      ZUN_TRY_LET(removed, work_removed(worktree, *snapshot));
      if (removed) return AgentOutcome{Failed{check_removed_work_report(check, snapshot->ref), false}};
    }
    if (attempt.result == CheckResult::Passed) {
      std::get<Done>(*outcome).report += "\n\n" + supervisor::check_attempt_line(check, &attempt);
      return outcome;
    }
    // Has to come before the fix-up step, or a user's stop would start another agent run.
    if (attempt.result == CheckResult::Stopped)
      return AgentOutcome{Failed{stopped_by_user_report(agent_label(agent), true), false}};
    // With `fix_up_passes` 1, the first failed check sees 0 >= 1 and goes on, the second sees 1 >=
    // 1 and ends: at most one agent run more than the passes allowed. A check that could not start
    // gets no pass, while one that timed out does.
    if (passes_used >= checks.fix_up_passes || attempt.result == CheckResult::NotStarted)
      return AgentOutcome{Failed{checks_failed_report(check, run, limit), true}};
    ++passes_used;
    if (events.on_fix_up) events.on_fix_up(passes_used);
    // Built from the caller's `options`, not from the previous `run_options`, so the prompt
    // carries only the latest failure and does not grow with each pass.
    run_options.prompt_addition = options.prompt_addition + fix_up_prompt_section(check, run, limit);
  }
}

}  // namespace zun::driver
