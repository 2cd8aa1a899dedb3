// Runs the session's agent once on a claimed issue and classifies its final report.
#include "driver/agent_run.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "driver/agent_events.h"
#include "driver/agent_failure.h"
#include "driver/preflight.h"
#include "driver/api_client.h"
#include "driver/local_work.h"
#include "support/text.h"

namespace zun::driver {

using supervisor::agent_label;

using supervisor::AgentCommand;
using supervisor::AgentOutcome;
using supervisor::AgentSetback;
using supervisor::ClaimedIssue;
using supervisor::Done;
using supervisor::Failed;
using supervisor::NeedsInput;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStandardErrorLimit = 1500;
constexpr std::size_t kUnmarkedReportLimit = 2000;
constexpr std::string_view kMissingMarker =
    "The agent did not return the required DONE, FAILED, or NEEDS_INPUT outcome marker. Its worktree was "
    "preserved.";

// The final text of a Claude Code run: the last result event's `result`; without
// one, the output read as one JSON answer with a string `result`, else as text.
std::string claude_final_text(const AgentEventReader& events) {
  // A result event wins over the raw output, which is looked at only when no such event came.
  if (auto result = events.result_text()) return std::move(*result);
  const std::string& out = events.raw_head();
  // A raw output the reader does not hold completely is not tried as JSON; it goes straight to the
  // plain text below.
  if (events.raw_complete()) {
    const auto parsed = parse_agent_json(out);
    // A parse failure shows as a discarded value here, so both it and JSON that is no object fall
    // through to the raw text.
    if (!parsed.is_discarded() && parsed.is_object()) {
      const auto it = parsed.find("result");
      if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return text::from_utf8_lossy(out);
}

// The final text of a Codex run: its output file (empty when unreadable), which is
// then deleted.
std::string codex_final_text(const fs::path& output_file) {
  // Stays empty when the file is missing or reading breaks off; classify_outcome then writes its
  // "exited without a final report" text instead.
  std::string content;
  {
    std::ifstream in(output_file, std::ios::binary);
    if (in) {
      std::ostringstream buffer;
      buffer << in.rdbuf();
      if (!in.bad()) content = buffer.str();
      // Text that is not valid UTF-8 is dropped whole, as if the agent had left no report.
      if (!text::is_valid_utf8(content)) content.clear();
    }
  }
  // The stream is closed by the end of the block above before the file is removed. The error code
  // form does not throw, and a file that was never written is no problem.
  std::error_code ignored;
  fs::remove(output_file, ignored);
  return content;
}

}  // namespace

std::string build_prompt(const ClaimedIssue& issue) {
  // The issue's fields without control characters: a NUL would cut the prompt short,
  // losing the instructions and the outcome-marker rules that follow them.
  const std::string lines[] = {
      "You are the implementation worker for one bounded zun.velto queue item.",
      "",
      "Issue: " + text::without_controls(issue.issue_id),
      "Title: " + text::without_controls(issue.title),
      "URL: " + text::without_controls(issue.url),
      "",
      text::without_controls(issue.body),
      "",
      "Work only inside this checked-out worktree. Read the repository instructions, implement the issue, and run "
      "proportionate tests. Do not commit, push, create a pull request, change GitHub labels, or call the "
      "zun.velto API; the local supervisor owns those actions.",
      "",
      "End with one explicit outcome marker followed by a concise Markdown report:",
      "- First line `DONE` only when the issue is implemented and validation passed.",
      "- First line `NEEDS_INPUT: <short question>` when a user decision or credential is genuinely required.",
      "- First line `FAILED: <short reason>` when you could not safely complete the issue.",
      "",
      "After the marker, describe changes and validation. Never claim DONE merely because no changes were "
      "necessary unless you verified that the issue is already satisfied.",
  };
  // Joined with newlines between the lines but none at the end, so what run_agent_with appends
  // follows the last sentence directly unless it brings its own line break.
  std::string prompt;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) prompt += '\n';
    prompt += lines[i];
  }
  return prompt;
}

// The process id keeps supervisors running side by side apart, and the issue number keeps apart
// the runs of one process. The same issue run again in one process gets the same name, which is
// why codex_final_text deletes the file after reading it.
fs::path codex_output_file(const fs::path& temp_folder, long pid, std::uint64_t number) {
  return temp_folder / ("zun-velto-" + std::to_string(pid) + "-" + std::to_string(number) + ".txt");
}

// Names no worktree: run_agent_with sets the process's working directory instead. The stream-json
// format must stay in step with EventFormat::ClaudeStream, by which the output is read.
std::vector<std::string> claude_arguments(const std::string& prompt) {
  return {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "--safe-mode",
          "--no-session-persistence", prompt};
}

// The worktree goes in through `-C`, and the final message comes back through `output_file`, not
// standard output, which carries only the JSON events.
std::vector<std::string> codex_arguments(const fs::path& worktree, const fs::path& output_file,
                                         const std::string& prompt) {
  return {"exec", "--json", "--approve-for-me", "--ephemeral", "-C", worktree.native(),
          "--output-last-message", output_file.native(), prompt};
}

// Decides by the first line that is not blank. For "\n DONE \r\nTests pass" the leading white
// space goes, the line "DONE \r" loses its "\r" and then its space, and the marker is "DONE". With
// a clean exit that is Done; with exit status 1 the same text is a Failed that counts toward the
// circuit.
AgentOutcome classify_outcome(std::string_view label, std::string final_text, std::string_view standard_error,
                              bool exited_cleanly) {
  // The replacement text starts with the agent's label, so it matches no marker below and ends as
  // a Failed that counts toward the circuit, with the start of standard error as the explanation.
  if (text::trim(final_text).empty()) {
    final_text = std::string(label) + " exited without a final report.\n\n" +
                 text::truncate(text::from_utf8_lossy(standard_error), kStandardErrorLimit);
  }

  std::string_view rest = text::trim_start(final_text);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view marker = text::trim(line);

  // `marker` is a view into `final_text`, so it must not be read once the text has been moved into
  // an outcome. The agent's own NEEDS_INPUT and FAILED verdicts come before the exit status and
  // hold even after an unclean exit.
  if (marker.starts_with("NEEDS_INPUT:")) return NeedsInput{std::move(final_text)};
  if (marker.starts_with("FAILED:")) return Failed{std::move(final_text), false};
  // Checked before DONE, so a process that ended with an error is never reported as finished work.
  if (!exited_cleanly) return Failed{std::move(final_text), true};
  // The whole line has to match: "DONE." or "DONE: all good" is treated as a missing marker.
  if (marker == "DONE") return Done{std::move(final_text)};
  return Failed{std::string(kMissingMarker) + "\n\n" + text::truncate(final_text, kUnmarkedReportLimit), true};
}

// Done and NeedsInput are left untouched, since get_if gives null for them.
void note_setback(AgentOutcome& outcome, std::optional<AgentSetback> setback) {
  Failed* failed = std::get_if<Failed>(&outcome);
  // Only a run that failed without saying so itself: a "FAILED:" line is the agent's
  // own verdict on the work.
  if (!failed || !failed->counts_toward_circuit || !setback) return;
  failed->setback = std::move(setback);
}

// `started` changes only the word after the label: "finished" for a run that was under way,
// "started" for one that never began.
std::string stopped_by_user_report(std::string_view label, bool started) {
  return std::string(kStoppedByUserOpening) + std::string(label) + (started ? " finished" : " started") +
         ". Its worktree was kept as it was.";
}

std::string time_limit_report(std::string_view label, std::chrono::seconds limit, std::string_view standard_error) {
  std::string report = std::string(label) + " was still running at its time limit of " + text::seconds_text(limit) +
                       ", so zun.velto ended it. Its worktree was preserved.";
  // Standard error is added only when there is some, so the report does not end in empty lines.
  if (!standard_error.empty())
    report += "\n\n" + text::truncate(text::from_utf8_lossy(standard_error), kStandardErrorLimit);
  return report;
}

AgentRunEnvironment AgentRunEnvironment::current() {
  AgentRunEnvironment env;
  env.environment = current_environment();
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. An empty folder would make the output file's path relative,
  // and so dependent on the working directory.
  env.temp_folder = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  env.pid = static_cast<long>(::getpid());
  return env;
}

// Gives an error only when the process could not be started; everything after that, a stop or a
// time limit included, is an AgentOutcome. `options.time_limit` runs from just before the start of
// the process.
Result<AgentOutcome> run_agent_with(const std::string& agent, const AgentCommand& command, const fs::path& worktree,
                                    const ClaimedIssue& issue, const AgentRunEnvironment& env,
                                    const AgentRunOptions& options) {
  const std::string label = agent_label(agent);
  // A stop requested before the start ends here, with no process run and no output file to clear
  // away. It does not count toward the circuit.
  if (options.cancel && options.cancel->requested()) return AgentOutcome{Failed{stopped_by_user_report(label, false), false}};
  std::string prompt = build_prompt(issue) + options.prompt_addition;
  // The note is cleaned like the issue's fields, because a NUL would cut the prompt argument
  // short. `prompt_addition` above goes in as given.
  if (!options.prompt_note.empty()) prompt += "\n\n" + text::without_controls(options.prompt_note);
  const fs::path output_file = codex_output_file(env.temp_folder, env.pid, issue.number);
  const bool codex = agent == "codex";

  process::Command cmd = agent_process(command, env.environment);
  if (codex) {
    cmd.args = codex_arguments(worktree, output_file, prompt);
  } else {
    cmd.args = claude_arguments(prompt);
    cmd.cwd = worktree;
  }
  // Standard output is read line by line as it comes and never kept whole.
  cmd.stdout_capture = process::Capture::Observe;
  // The callback below holds this reader by reference, so it has to outlive process::run.
  AgentEventReader events(codex ? EventFormat::CodexJson : EventFormat::ClaudeStream, worktree);
  cmd.on_output = [&events, &options](process::Stream stream, std::string_view chunk) {
    if (options.on_output) options.on_output(stream, chunk);
    // feed() has to stay ahead of the on_events test: the other way round, a caller without
    // on_events would leave the reader with no output and the run with no final text. Standard
    // error goes only to on_output.
    if (stream == process::Stream::Out && events.feed(chunk) && options.on_events) options.on_events(events, false);
  };
  cmd.on_spawn = options.on_spawn;
  cmd.cancel = options.cancel;
  // A steady clock, so that changing the machine's time neither shortens nor lengthens the limit.
  if (options.time_limit) cmd.deadline = std::chrono::steady_clock::now() + *options.time_limit;
  if (options.cancel || options.time_limit) cmd.kill_grace = options.kill_grace;

  auto output = process::run(cmd);
  if (!output) return fail("Could not start " + label + ": " + output.error());
  // Comes before the final text, last error and last result are read; the closing on_events call
  // with true tells the caller that no more events follow.
  events.finish();
  if (options.on_events) options.on_events(events, true);

  if (output->ending != process::Ending::Exited) {
    // Ended from outside: whatever it wrote so far is no outcome.
    if (codex) (void)codex_final_text(output_file);
    // A stop by the user does not count toward the circuit, while reaching the time limit does.
    if (output->ending == process::Ending::Cancelled)
      return AgentOutcome{Failed{stopped_by_user_report(label, true), false}};
    return AgentOutcome{Failed{time_limit_report(label, *options.time_limit, output->err), true}};
  }

  std::string final_text = codex ? codex_final_text(output_file) : claude_final_text(events);
  // Codex's reason for failing is only in its event stream: it goes before its
  // standard error when it left no final text.
  std::string explanation = output->err;
  // With the event error "usage limit" and the standard error "exit", the explanation is "usage
  // limit", a blank line, then "exit". classify_outcome uses it only when the final text is blank.
  if (codex && events.last_error())
    explanation = *events.last_error() + (output->err.empty() ? "" : "\n\n" + output->err);
  AgentOutcome outcome = classify_outcome(label, std::move(final_text), explanation, output->success());
  // Only an unclean exit is searched for a service setback. A clean exit without a marker is also
  // a Failed that counts toward the circuit, but it gets no setback.
  if (!output->success()) {
    const auto now = std::chrono::system_clock::now();
    if (codex && events.last_error())
      note_setback(outcome, classify_codex_failure(*events.last_error(), now));
    else if (!codex && events.last_result())
      note_setback(outcome, classify_claude_failure(*events.last_result(), now));
  }
  return outcome;
}

Result<AgentOutcome> run_agent(const std::string& agent, const AgentCommand& command, const fs::path& worktree,
                               const ClaimedIssue& issue, const AgentRunOptions& options) {
  return run_agent_with(agent, command, worktree, issue, AgentRunEnvironment::current(), options);
}

}  // namespace zun::driver
