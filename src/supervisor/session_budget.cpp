#include "supervisor/session_budget.h"

#include <cmath>
#include <cstdio>

namespace zun::supervisor {

std::string token_amount(std::uint64_t tokens) {
  const auto scaled = [](std::uint64_t value, std::uint64_t unit, const char* suffix) {
    const std::uint64_t tenths = value / (unit / 10);
    std::string out = std::to_string(tenths / 10);
    if (tenths % 10 != 0) out += "." + std::to_string(tenths % 10);
    return out + suffix;
  };
  if (tokens >= 1'000'000'000) return scaled(tokens, 1'000'000'000, "B");
  if (tokens >= 1'000'000) return scaled(tokens, 1'000'000, "M");
  if (tokens >= 1'000) return scaled(tokens, 1'000, "k");
  return std::to_string(tokens);
}

std::string usd_amount(double usd) {
  char text[48];
  // Past 10^13 dollars a double holds no cents: whole dollars.
  if (!(usd < 1e13)) {
    std::snprintf(text, sizeof text, "$%.0f", std::floor(usd));
    return text;
  }
  // Whole cents, cut: the most cents whose amount is not above `usd`. 0.29 is stored a
  // little under 29 cents and still reads "$0.29"; 0.999 reads "$0.99".
  auto cents = static_cast<long long>(std::floor(usd * 100));
  if (static_cast<double>(cents + 1) / 100 <= usd)
    ++cents;
  else if (static_cast<double>(cents) / 100 > usd)
    --cents;
  if (cents % 100 == 0)
    std::snprintf(text, sizeof text, "$%lld", cents / 100);
  else
    std::snprintf(text, sizeof text, "$%lld.%02lld", cents / 100, cents % 100);
  return text;
}

std::optional<std::string> budget_stop_message(const SessionBudget& budget, const SessionSpend& spent) {
  if (budget.tokens && spent.tokens && *spent.tokens >= *budget.tokens)
    return "Stopped: this session used " + token_amount(*spent.tokens) + " tokens of its " +
           token_amount(*budget.tokens) + " budget.";
  if (budget.usd && spent.usd && *spent.usd >= *budget.usd)
    return "Stopped: this session used " + usd_amount(*spent.usd) + " of its " + usd_amount(*budget.usd) +
           " budget.";
  return std::nullopt;
}

}  // namespace zun::supervisor
