// The session budget's amounts and when it stops the session.
#include <gtest/gtest.h>

#include "supervisor/session_budget.h"

namespace zun::supervisor {
namespace {

TEST(SessionBudget, AmountsForPeople) {
  const std::pair<std::uint64_t, const char*> tokens[] = {
      {0, "0"},           {950, "950"},     {1'000, "1k"},          {38'400, "38.4k"},
      {999'999, "999.9k"}, {2'000'000, "2M"}, {2'100'000, "2.1M"},     {1'999'999, "1.9M"},
      {3'000'000'000, "3B"},
  };
  for (const auto& [count, text] : tokens) EXPECT_EQ(token_amount(count), text) << count;
  // Dollars are cut to the cent, as tokens are cut to the tenth: "$0.999" never reads "$1".
  const std::pair<double, const char*> dollars[] = {
      {0.41, "$0.41"},       {5, "$5"},          {12.5, "$12.50"},         {0.005, "$0"},
      {0.999, "$0.99"},      {0.29, "$0.29"},    {1.15, "$1.15"},          {4.35, "$4.35"},
      {0.0999, "$0.09"},     {1000000, "$1000000"}, {999999.999, "$999999.99"},
      {1e20, "$100000000000000000000"},
  };
  for (const auto& [usd, text] : dollars) EXPECT_EQ(usd_amount(usd), text) << usd;
}

TEST(SessionBudget, StopsOnceTheSpendReachesIt) {
  struct Case {
    const char* name;
    SessionBudget budget;
    SessionSpend spent;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"no budget", {}, {5'000'000, 40.0}, std::nullopt},
      {"tokens below", {2'000'000, std::nullopt}, {1'999'999, std::nullopt}, std::nullopt},
      {"tokens reached", {2'000'000, std::nullopt}, {2'000'000, std::nullopt},
       "Stopped: this session used 2M tokens of its 2M budget."},
      {"tokens passed", {2'000'000, std::nullopt}, {2'100'000, 3.0},
       "Stopped: this session used 2.1M tokens of its 2M budget."},
      {"tokens not reported", {2'000'000, std::nullopt}, {std::nullopt, 3.0}, std::nullopt},
      {"dollars below", {std::nullopt, 5.0}, {9'000'000, 4.99}, std::nullopt},
      {"dollars passed", {std::nullopt, 5.0}, {std::nullopt, 5.124}, "Stopped: this session used $5.12 of its $5 budget."},
      {"dollars passed by a fraction of a cent", {std::nullopt, 0.99}, {std::nullopt, 0.999},
       "Stopped: this session used $0.99 of its $0.99 budget."},
      {"dollars just under a whole budget", {std::nullopt, 1.0}, {std::nullopt, 0.999}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(budget_stop_message(c.budget, c.spent), c.message) << c.name;
}

}  // namespace
}  // namespace zun::supervisor
