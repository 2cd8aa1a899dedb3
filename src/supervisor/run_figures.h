#pragma once
// The figures of an issue's agent runs, and their one set of texts for people: the
// usage the agents report (summed over runs, issues and sessions) and the checks run
// before a pull request. The driver fills them, the journal keeps them, the session
// budget measures them and the command line prints them, all in these forms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::supervisor {

// Each figure absent when the agent did not report it (never 0 in its place). Input
// tokens include cached ones (Claude Code's cache reads and writes are added to its
// uncached input).
struct RunUsage {
  std::optional<std::uint64_t> turns;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost_usd;

  bool empty() const;
  // Input and output together, absent when neither is known.
  std::optional<std::uint64_t> tokens() const;
  // Figure by figure: the sum where either side has one, absent where neither has.
  RunUsage& operator+=(const RunUsage& other);
  bool operator==(const RunUsage&) const = default;
};

// Stopped: ended by a stop asked for while it ran.
enum class CheckResult { Passed, Failed, TimedOut, NotStarted, Stopped };

struct CheckAttempt {
  CheckResult result = CheckResult::Failed;  // Failed: a non-zero exit or a signal
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::uint64_t duration_ms = 0;

  bool operator==(const CheckAttempt&) const = default;
};

struct CheckRecord {
  std::string command;
  std::vector<CheckAttempt> attempts;
  std::uint32_t fix_up_passes = 0;  // agent runs after a failed check

  bool operator==(const CheckRecord&) const = default;
};

// "950", "38k", "1.3M": whole thousands up to 999,499, then millions to one decimal.
std::string tokens_text(std::uint64_t tokens);
// "$0.41", "$5.00": rounded to the cent.
std::string usd_text(double usd);
// "42 s", "3 min 5 s", "75 min 0 s": rounded to the second.
std::string duration_text(std::uint64_t milliseconds);
// Seconds and time limits: text::seconds_text and text::time_limit_text (support/text.h).

// "12 turns · 38k tokens · $0.41": the known figures only (tokens are input and
// output together); empty when nothing is known.
std::string usage_line(const RunUsage& usage);

// One attempt's line: "Checks passed: `npm test` (42 s)", "Checks failed: `npm test`
// (exit 1)"; without an attempt "Checking: `npm test`".
std::string check_attempt_line(const std::string& command, const CheckAttempt* attempt);
// The record's last attempt's line and the fix-up passes used: "Checks failed: `npm
// test` (exit 1) after 1 fix-up pass".
std::string check_line(const CheckRecord& check);

// "passed", "failed", "timed_out", "not_started", "stopped": the journal's names.
const char* check_result_name(CheckResult result);
std::optional<CheckResult> check_result_named(std::string_view name);

}  // namespace zun::supervisor
