// Usage and check records of journal items, and their one-line form for people.
#include "journal/run_figures.h"

#include <cmath>
#include <cstdio>

namespace zun::journal {
namespace {

template <typename T>
void add_figure(std::optional<T>& into, const std::optional<T>& other) {
  if (!other) return;
  into = into ? *into + *other : *other;
}

std::optional<std::uint64_t> count_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<int> int_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

// 950, 38k, 1.2M
std::string token_count(std::uint64_t n) {
  char buffer[32];
  if (n < 1000) {
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(n));
  } else if (n < 1'000'000) {
    std::snprintf(buffer, sizeof buffer, "%lluk", static_cast<unsigned long long>((n + 500) / 1000));
    if (std::string_view(buffer) == "1000k") return "1.0M";
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1fM", static_cast<double>(n) / 1e6);
  }
  return buffer;
}

}  // namespace

bool RunUsage::empty() const { return !turns && !input_tokens && !cached_input_tokens && !output_tokens && !cost_usd; }

RunUsage& RunUsage::operator+=(const RunUsage& other) {
  add_figure(turns, other.turns);
  add_figure(input_tokens, other.input_tokens);
  add_figure(cached_input_tokens, other.cached_input_tokens);
  add_figure(output_tokens, other.output_tokens);
  add_figure(cost_usd, other.cost_usd);
  return *this;
}

nlohmann::ordered_json usage_json(const RunUsage& usage) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (usage.turns) j["turns"] = *usage.turns;
  if (usage.input_tokens) j["inputTokens"] = *usage.input_tokens;
  if (usage.cached_input_tokens) j["cachedInputTokens"] = *usage.cached_input_tokens;
  if (usage.output_tokens) j["outputTokens"] = *usage.output_tokens;
  if (usage.cost_usd) j["costUsd"] = *usage.cost_usd;
  return j;
}

RunUsage read_usage(const nlohmann::json& value) {
  RunUsage usage;
  if (!value.is_object()) return usage;
  usage.turns = count_member(value, "turns");
  usage.input_tokens = count_member(value, "inputTokens");
  usage.cached_input_tokens = count_member(value, "cachedInputTokens");
  usage.output_tokens = count_member(value, "outputTokens");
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
    a["result"] = attempt.result;
    a["exitCode"] = attempt.exit_code ? nlohmann::ordered_json(*attempt.exit_code) : nlohmann::ordered_json(nullptr);
    if (attempt.signal) a["signal"] = *attempt.signal;
    a["durationMs"] = attempt.duration_ms;
    attempts.push_back(std::move(a));
  }
  j["attempts"] = std::move(attempts);
  j["fixUpPasses"] = check.fix_up_passes;
  return j;
}

std::optional<CheckRecord> read_check(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return std::nullopt;
  CheckRecord check;
  check.command = command->get<std::string>();
  if (auto attempts = value.find("attempts"); attempts != value.end() && attempts->is_array()) {
    for (const auto& a : *attempts) {
      if (!a.is_object()) continue;
      CheckAttempt attempt;
      if (auto r = a.find("result"); r != a.end() && r->is_string()) attempt.result = r->get<std::string>();
      attempt.exit_code = int_member(a, "exitCode");
      attempt.signal = int_member(a, "signal");
      attempt.duration_ms = count_member(a, "durationMs").value_or(0);
      check.attempts.push_back(std::move(attempt));
    }
  }
  check.fix_up_passes = static_cast<std::uint32_t>(count_member(value, "fixUpPasses").value_or(0));
  return check;
}

std::string usage_line(const RunUsage& usage) {
  std::string line;
  const auto add = [&line](const std::string& part) {
    if (!line.empty()) line += " \u00b7 ";
    line += part;
  };
  if (usage.turns) add(std::to_string(*usage.turns) + (*usage.turns == 1 ? " turn" : " turns"));
  if (usage.input_tokens || usage.output_tokens)
    add(token_count(usage.input_tokens.value_or(0) + usage.output_tokens.value_or(0)) + " tokens");
  if (usage.cost_usd) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "$%.2f", std::round(*usage.cost_usd * 100) / 100);
    add(buffer);
  }
  return line;
}

std::string duration_text(std::uint64_t milliseconds) {
  const std::uint64_t seconds = (milliseconds + 500) / 1000;
  if (seconds < 60) return std::to_string(seconds) + " s";
  const std::uint64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

std::string check_line(const CheckRecord& check) {
  std::string line;
  if (check.attempts.empty()) {
    line = "Checks not run: `" + check.command + "`";
  } else {
    const CheckAttempt& last = check.attempts.back();
    if (last.result == "passed") {
      line = "Checks passed: `" + check.command + "` (" + duration_text(last.duration_ms) + ")";
    } else {
      std::string why;
      if (last.result == "timed_out")
        why = "timed out after " + duration_text(last.duration_ms);
      else if (last.result == "not_started")
        why = "could not start";
      else if (last.exit_code)
        why = "exit " + std::to_string(*last.exit_code);
      else if (last.signal)
        why = "signal " + std::to_string(*last.signal);
      else
        why = "failed";
      line = "Checks failed: `" + check.command + "` (" + why + ")";
    }
  }
  if (check.fix_up_passes > 0)
    line += " after " + std::to_string(check.fix_up_passes) + (check.fix_up_passes == 1 ? " fix-up pass" : " fix-up passes");
  return line;
}

}  // namespace zun::journal
