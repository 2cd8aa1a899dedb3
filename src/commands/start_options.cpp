// The start input's optional members for long unattended sessions.
#include <cmath>
#include <limits>

#include "commands/commands.h"

namespace zun::commands {

namespace {

// The start input's optional whole number `key`, from 0 to `max`: absent or null is
// nullopt; any other value fails with `error`.
Result<std::optional<std::uint32_t>> optional_whole_number(const nlohmann::json& input, const char* key,
                                                           std::uint64_t max, const char* error) {
  const auto it = input.find(key);
  if (it == input.end() || it->is_null()) return std::optional<std::uint32_t>();
  // Parsed JSON holds a non-negative whole number as unsigned, and the second half accepts one
  // that code stored as signed. With a maximum of 1440, 0 and 1440 pass, while -1, 12.0 and 1441
  // fail. The sign test must come before the unsigned read on the next line.
  const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
  if (!whole || it->get<std::uint64_t>() > max) return fail(error);
  // The cast loses nothing as long as `max` fits in 32 bits, which both callers' limits do.
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
}

}  // namespace

// An absent value stays nullopt: the 12 hours named in the text are not filled in here, so whoever
// uses the result has to apply them.
Result<std::optional<std::uint32_t>> read_limit_wait_hours(const nlohmann::json& input) {
  return optional_whole_number(
      input, "limitWaitHours", 10000,
      "The usage-limit wait must be a whole number of hours from 0 to 10000, or null for 12 hours.");
}

Result<std::optional<std::uint32_t>> read_service_wait_minutes(const nlohmann::json& input) {
  return optional_whole_number(
      input, "serviceWaitMinutes", 1440,
      "The wait for zun.velto must be a whole number of minutes from 0 to 1440, or null for 30 minutes.");
}

Result<bool> read_answered_only(const nlohmann::json& input) {
  const auto it = input.find("answeredOnly");
  if (it == input.end() || it->is_null()) return false;
  // Nothing is converted: 1 and "true" are refused just like other non-booleans.
  if (!it->is_boolean()) return fail("answeredOnly must be true or false.");
  return it->get<bool>();
}

// An absent budget clears whatever `into` held. A given one is built in a local and assigned only
// at the end, so a failure leaves `into.budget` as it was.
Status read_budget(const nlohmann::json& input, supervisor::StartSupervisorInput& into) {
  const auto it = input.find("budget");
  if (it == input.end() || it->is_null()) {
    into.budget.reset();
    return {};
  }
  constexpr const char* kShape =
      "The session budget must be {\"tokens\": N} with N a whole number from 1, or {\"usd\": X} with X above 0.";
  // Exactly one member is allowed, which rules out a budget in both measures and also {"tokens":
  // 5} with an unknown member beside it.
  if (!it->is_object() || it->size() != 1) return fail(kShape);
  // What people and the amounts' arithmetic can handle: a million million tokens, a
  // million dollars (the window's own limits).
  constexpr std::uint64_t kMaxTokens = 1'000'000'000'000;
  // Both limits are spelled out again in the error texts below, so a change has to be made in both
  // places.
  constexpr double kMaxUsd = 1'000'000;
  supervisor::SessionBudget budget;
  if (const auto tokens = it->find("tokens"); tokens != it->end()) {
    // An unsigned 0 passes this test and is refused by the next line. A negative number fails
    // here, before it is read as unsigned.
    const bool whole = tokens->is_number_unsigned() || (tokens->is_number_integer() && tokens->get<std::int64_t>() > 0);
    if (!whole || tokens->get<std::uint64_t>() == 0) return fail(kShape);
    if (tokens->get<std::uint64_t>() > kMaxTokens)
      return fail("The session budget must be at most 1000000000000 tokens.");
    budget.tokens = tokens->get<std::uint64_t>();
  } else if (const auto usd = it->find("usd"); usd != it->end()) {
    // Written as !(x > 0) so that NaN is refused too, since every comparison with it is false. A
    // whole number such as 5 is accepted and read as 5.0.
    if (!usd->is_number() || !(usd->get<double>() > 0) || !std::isfinite(usd->get<double>())) return fail(kShape);
    // This comes before the upper limit, so a Codex budget of 2000000 dollars is answered with the
    // advice to use tokens and not with the maximum.
    if (into.agent == "codex") return fail("Codex does not report what a run costs: give its session budget in tokens.");
    if (usd->get<double>() > kMaxUsd) return fail("The session budget must be at most 1000000 US dollars.");
    budget.usd = usd->get<double>();
  } else {
    // Reached when the single member has another name, as in {"eur": 5}.
    return fail(kShape);
  }
  into.budget = budget;
  return {};
}

}  // namespace zun::commands
