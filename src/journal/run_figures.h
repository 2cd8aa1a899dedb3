#pragma once
// What the journal keeps about an issue's agent runs beyond their outcome: the usage
// the agent reported, and the checks run before its pull request. Both are members of
// a journal item only when there is something to say.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zun::journal {

// Each figure absent when the agent did not report it (never 0 in its place).
// Input tokens include cached ones.
struct RunUsage {
  std::optional<std::uint64_t> turns;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost_usd;

  bool empty() const;
  // Figure by figure: the sum where either side has one.
  RunUsage& operator+=(const RunUsage& other);
  bool operator==(const RunUsage&) const = default;
};

struct CheckAttempt {
  // "passed", "failed" (non-zero exit or a signal), "timed_out", "not_started"
  std::string result;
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

// {"turns":12,"inputTokens":…,"cachedInputTokens":…,"outputTokens":…,"costUsd":0.41},
// unknown figures left out.
nlohmann::ordered_json usage_json(const RunUsage& usage);
// Reads what usage_json wrote; members of the wrong type are left out.
RunUsage read_usage(const nlohmann::json& value);

nlohmann::ordered_json check_json(const CheckRecord& check);
std::optional<CheckRecord> read_check(const nlohmann::json& value);

// "12 turns · 38k tokens · $0.41": the known figures only (tokens are input and
// output together); empty when nothing is known.
std::string usage_line(const RunUsage& usage);

// "42 s", "3 min 5 s"
std::string duration_text(std::uint64_t milliseconds);

// "Checks passed: `npm test` (42 s)", "Checks failed: `npm test` (exit 1) after 1
// fix-up pass": the last attempt and the fix-up passes used.
std::string check_line(const CheckRecord& check);

}  // namespace zun::journal
