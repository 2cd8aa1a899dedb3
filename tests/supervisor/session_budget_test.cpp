// When the session budget stops the session, and what it says.
#include <gtest/gtest.h>

#include "supervisor/session_budget.h"

namespace zun::supervisor {
namespace {

// Checks budget_stop_message with a table of budgets and spends: it gives a text once a set limit
// is reached or passed, and nothing otherwise. The helper books all tokens as input, so the case
// that mixes input and output is built separately.
RunUsage spend(std::optional<std::uint64_t> tokens, std::optional<double> usd) {
  RunUsage usage;
  usage.input_tokens = tokens;
  usage.cost_usd = usd;
  return usage;
}

TEST(SessionBudget, StopsOnceTheSpendReachesIt) {
  struct Case {
    const char* name;
    SessionBudget budget;
    RunUsage spent;
    std::optional<std::string> message;
  };
  // 1,500,000 input and 500,000 output tokens make exactly the 2,000,000 limit, which neither
  // reaches alone.
  RunUsage split = spend(1'500'000, std::nullopt);
  split.output_tokens = 500'000;  // input and output count together
  // The exact amounts are compared, not their rounded texts: 0.999 does not reach a budget of 1.0
  // though it would print as $1.00, yet it passes 0.99. A figure that was not reported, or that
  // has no limit set, cannot stop the session.
  const Case cases[] = {
      {"no budget", {}, spend(5'000'000, 40.0), std::nullopt},
      {"tokens below", {2'000'000, std::nullopt}, spend(1'999'999, std::nullopt), std::nullopt},
      {"tokens reached", {2'000'000, std::nullopt}, spend(2'000'000, std::nullopt),
       "Stopped: this session used 2.0M tokens of its 2.0M budget."},
      {"tokens reached by input and output", {2'000'000, std::nullopt}, split,
       "Stopped: this session used 2.0M tokens of its 2.0M budget."},
      {"tokens passed", {2'000'000, std::nullopt}, spend(2'100'000, 3.0),
       "Stopped: this session used 2.1M tokens of its 2.0M budget."},
      {"tokens not reported", {2'000'000, std::nullopt}, spend(std::nullopt, 3.0), std::nullopt},
      {"dollars below", {std::nullopt, 5.0}, spend(9'000'000, 4.99), std::nullopt},
      {"dollars passed", {std::nullopt, 5.0}, spend(std::nullopt, 5.124), "Stopped: this session used $5.12 of its $5.00 budget."},
      {"dollars passed by a fraction of a cent", {std::nullopt, 0.99}, spend(std::nullopt, 0.999),
       "Stopped: this session used $1.00 of its $0.99 budget."},
      {"dollars just under a whole budget", {std::nullopt, 1.0}, spend(std::nullopt, 0.999), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(budget_stop_message(c.budget, c.spent), c.message) << c.name;
}

}  // namespace
}  // namespace zun::supervisor
