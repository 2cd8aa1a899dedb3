// Usage and check records of journal items.
#include "journal/run_figures.h"

namespace zun::journal {

using supervisor::CheckAttempt;
using supervisor::CheckRecord;
using supervisor::RunUsage;

namespace {

// Takes both integer forms the JSON library keeps: unsigned, and signed when not negative. So 12
// is read, while -3, 12.5, "12" and a missing member all give nullopt.
std::optional<std::uint64_t> count_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A JSON null is no integer, so the null that check_json writes for a missing exit code comes back
// as nullopt.
std::optional<int> int_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

}  // namespace

// Each test asks whether a figure is known, not whether it is nonzero: a known 0 is written. With
// nothing known the result is an empty object.
nlohmann::ordered_json usage_json(const RunUsage& usage) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (usage.turns) j["turns"] = *usage.turns;
  if (usage.input_tokens) j["inputTokens"] = *usage.input_tokens;
  if (usage.cached_input_tokens) j["cachedInputTokens"] = *usage.cached_input_tokens;
  if (usage.output_tokens) j["outputTokens"] = *usage.output_tokens;
  if (usage.cost_usd) j["costUsd"] = *usage.cost_usd;
  return j;
}

// Never fails: a value that is no object gives a usage with nothing filled in, and each bad member
// is dropped without touching the others.
RunUsage read_usage(const nlohmann::json& value) {
  RunUsage usage;
  if (!value.is_object()) return usage;
  usage.turns = count_member(value, "turns");
  usage.input_tokens = count_member(value, "inputTokens");
  usage.cached_input_tokens = count_member(value, "cachedInputTokens");
  usage.output_tokens = count_member(value, "outputTokens");
  // Any JSON number will do here, so 0.41 and a plain 1 are both read; -1 is left out.
  if (auto it = value.find("costUsd"); it != value.end() && it->is_number() && it->get<double>() >= 0)
    usage.cost_usd = it->get<double>();
  return usage;
}

nlohmann::ordered_json check_json(const CheckRecord& check) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["command"] = check.command;
  nlohmann::ordered_json attempts = nlohmann::ordered_json::array();
  for (const auto& attempt : check.attempts) {
    nlohmann::ordered_json a = nlohmann::ordered_json::object();
    a["result"] = supervisor::check_result_name(attempt.result);
    // The exit code is always written, as null when there is none, whereas the signal appears only
    // when there was one.
    a["exitCode"] = attempt.exit_code ? nlohmann::ordered_json(*attempt.exit_code) : nlohmann::ordered_json(nullptr);
    if (attempt.signal) a["signal"] = *attempt.signal;
    a["durationMs"] = attempt.duration_ms;
    attempts.push_back(std::move(a));
  }
  j["attempts"] = std::move(attempts);
  j["fixUpPasses"] = check.fix_up_passes;
  return j;
}

// Only the command is required; without it the whole check is nullopt. A damaged attempt is
// skipped on its own and the rest keep their order: [{"result":"failed","exitCode":1}, 5] gives
// one attempt with exit code 1, no signal and a duration of 0.
std::optional<CheckRecord> read_check(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return std::nullopt;
  CheckRecord check;
  check.command = command->get<std::string>();
  if (auto attempts = value.find("attempts"); attempts != value.end() && attempts->is_array()) {
    for (const auto& a : *attempts) {
      if (!a.is_object()) continue;
      const auto result = a.find("result");
      if (result == a.end() || !result->is_string()) continue;
      const auto named = supervisor::check_result_named(result->get<std::string>());
      if (!named) continue;
      CheckAttempt attempt;
      attempt.result = *named;
      attempt.exit_code = int_member(a, "exitCode");
      attempt.signal = int_member(a, "signal");
      attempt.duration_ms = count_member(a, "durationMs").value_or(0);
      check.attempts.push_back(std::move(attempt));
    }
  }
  check.fix_up_passes = static_cast<std::uint32_t>(count_member(value, "fixUpPasses").value_or(0));
  return check;
}

}  // namespace zun::journal
