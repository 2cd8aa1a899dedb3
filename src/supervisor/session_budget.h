#pragma once
// A session's optional budget: a number of tokens (input and output together, for
// either agent) or of US dollars (where the agent reports its cost). The session stops
// after the issue that reaches it.
#include <cstdint>
#include <optional>
#include <string>

namespace zun::supervisor {

struct SessionBudget {
  std::optional<std::uint64_t> tokens;
  std::optional<double> usd;

  bool operator==(const SessionBudget&) const = default;
};

// What the session's agent runs used so far, as far as the agent reported it.
struct SessionSpend {
  std::optional<std::uint64_t> tokens;
  std::optional<double> usd;
};

// "950", "38k", "2M", "2.1M": one decimal at most, cut rather than rounded up, so that
// a total just under the budget never reads as the budget itself.
std::string token_amount(std::uint64_t tokens);
// "$0.41", "$5", "$12.50": cut to the cent, not rounded, for the same reason.
std::string usd_amount(double usd);

// "Stopped: this session used 2.1M tokens of its 2M budget." once the spend reaches the
// budget; nullopt before, and when the agent did not report the budget's measure.
std::optional<std::string> budget_stop_message(const SessionBudget& budget, const SessionSpend& spent);

}  // namespace zun::supervisor
