// Usage and check figures, and their texts for people.
#include "supervisor/run_figures.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "support/text.h"

namespace zun::supervisor {
namespace {

// An absent figure adds nothing, and the first known one is taken over as it is, so a sum stays
// absent, not 0, until some run reports a value.
template <typename T>
void add_figure(std::optional<T>& into, const std::optional<T>& other) {
  if (!other) return;
  into = into ? *into + *other : *other;
}


// Why the attempt failed, in the parentheses of its line.
std::string failure_reason(const CheckAttempt& attempt) {
  switch (attempt.result) {
    case CheckResult::TimedOut: return "timed out after " + duration_text(attempt.duration_ms);
    case CheckResult::NotStarted: return "could not start";
    case CheckResult::Stopped: return "stopped";
    case CheckResult::Passed:
    case CheckResult::Failed: break;
  }
  // Reached only for a plain failure. The exit code wins over the signal, and the bare word is
  // left for an attempt that recorded neither.
  if (attempt.exit_code) return "exit " + std::to_string(*attempt.exit_code);
  if (attempt.signal) return "signal " + std::to_string(*attempt.signal);
  return "failed";
}

}  // namespace

bool RunUsage::empty() const { return !turns && !input_tokens && !cached_input_tokens && !output_tokens && !cost_usd; }

// Cached tokens are left out because the input figure already includes them; adding them would
// count them twice. When only one side is known, the other counts as 0.
std::optional<std::uint64_t> RunUsage::tokens() const {
  if (!input_tokens && !output_tokens) return std::nullopt;
  return input_tokens.value_or(0) + output_tokens.value_or(0);
}

RunUsage& RunUsage::operator+=(const RunUsage& other) {
  add_figure(turns, other.turns);
  add_figure(input_tokens, other.input_tokens);
  add_figure(cached_input_tokens, other.cached_input_tokens);
  add_figure(output_tokens, other.output_tokens);
  add_figure(cost_usd, other.cost_usd);
  return *this;
}

std::string tokens_text(std::uint64_t n) {
  char buffer[32];
  if (n < 1000) {
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(n));
  } else if (n < 999'500) {
    std::snprintf(buffer, sizeof buffer, "%lluk", static_cast<unsigned long long>((n + 500) / 1000));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1fM", static_cast<double>(n) / 1e6);
  }
  return buffer;
}

std::string usd_text(double usd) {
  char buffer[64];
  // Rounding first sends half cents away from zero: 0.125 becomes 12.5, then 13, and prints
  // "$0.13".
  std::snprintf(buffer, sizeof buffer, "$%.2f", std::round(usd * 100) / 100);
  return buffer;
}

std::string duration_text(std::uint64_t milliseconds) {
  // Rounded before the split into minutes, so 59,500 ms becomes 60 and reads "1 min 0 s", not "60
  // s". Testing the remainder, rather than adding 500 first, cannot overflow at the top of the
  // range.
  const std::uint64_t seconds = milliseconds / 1000 + (milliseconds % 1000 >= 500 ? 1 : 0);
  if (seconds < 60) return std::to_string(seconds) + " s";
  return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

std::string usage_line(const RunUsage& usage) {
  std::string line;
  // Puts the separator before every part but the first, so a missing figure leaves no stray dot.
  const auto add = [&line](const std::string& part) {
    if (!line.empty()) line += " \u00b7 ";
    line += part;
  };
  if (usage.turns) add(text::counted(*usage.turns, "turn", "turns"));
  if (const auto tokens = usage.tokens()) add(tokens_text(*tokens) + " tokens");
  if (usage.cost_usd) add(usd_text(*usage.cost_usd));
  return line;
}

std::string check_attempt_line(const std::string& command, const CheckAttempt* attempt) {
  if (!attempt) return "Checking: `" + command + "`";
  if (attempt->result == CheckResult::Passed)
    return "Checks passed: `" + command + "` (" + duration_text(attempt->duration_ms) + ")";
  return "Checks failed: `" + command + "` (" + failure_reason(*attempt) + ")";
}

std::string check_line(const CheckRecord& check) {
  // The last attempt decides the line; with none yet, the null pointer selects the "Checking:"
  // form.
  std::string line = check_attempt_line(check.command, check.attempts.empty() ? nullptr : &check.attempts.back());
  if (check.fix_up_passes > 0) line += " after " + text::counted(check.fix_up_passes, "fix-up pass", "fix-up passes");
  return line;
}

const char* check_result_name(CheckResult result) {
  switch (result) {
    case CheckResult::Passed: return "passed";
    case CheckResult::Failed: return "failed";
    case CheckResult::TimedOut: return "timed_out";
    case CheckResult::NotStarted: return "not_started";
    case CheckResult::Stopped: return "stopped";
  }
  return "failed";
}

// Searches through check_result_name, so both directions share one set of names. A new result must
// be added to this list too, or its name is written but not read back; an unknown name gives
// nullopt.
std::optional<CheckResult> check_result_named(std::string_view name) {
  for (const CheckResult result : {CheckResult::Passed, CheckResult::Failed, CheckResult::TimedOut,
                                   CheckResult::NotStarted, CheckResult::Stopped})
    if (name == check_result_name(result)) return result;
  return std::nullopt;
}

}  // namespace zun::supervisor
